#include "src/folder_tools.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class ListDirTest : public ::testing::Test {
 protected:

  // Makes folder `name` under the root from items: "d:<name>" a folder,
  // "f:<name>" a file, "l:<name>><target>" a symbolic link.
  fs::path make(const std::string& name, const std::vector<std::string>& items) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    for (const std::string& item : items) {
      const std::string rest = item.substr(2);
      if (item[0] == 'd') {
        fs::create_directory(dir / rest);
      } else if (item[0] == 'f') {
        ::qm::testing::write_file(dir / rest, "x");
      } else {
        const size_t gt = rest.find('>');
        fs::create_symlink(rest.substr(gt + 1), dir / rest.substr(0, gt));
      }
    }
    return dir;
  }

  TestReply list(const std::string& path) {
    auto r = app_.call("list_dir", {{"path", path}});
    EXPECT_TRUE(r.has_value());
    return r.value_or(TestReply{false, Json("no answer")});
  }

  testing::Sandbox box_;
  const fs::path root_ = box_.root();
  TestApp app_;
};

// "name" for a file, "name/" for an entry with is_dir true.
std::vector<std::string> shape(const Json& listing) {
  std::vector<std::string> out;
  for (const Json& e : listing) out.push_back(e["name"].get<std::string>() + (e["is_dir"].get<bool>() ? "/" : ""));
  return out;
}

TEST_F(ListDirTest, FiltersAndSorts) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"mixed", {"f:b.txt", "d:A", "d:Target", "d:.git", "d:node_modules"}, {"A/", "Target/", "b.txt"}},
      {"case", {"f:alpha", "f:Zeta"}, {"Zeta", "alpha"}},
      {"prefix", {"f:abcd", "f:abc"}, {"abc", "abcd"}},
      {"bytes", {"f:z", "f:\xC3\xA9", "f:_", "f:1"}, {"1", "_", "z", "\xC3\xA9"}},
      {"skipped files", {"f:target", "f:node_modules", "f:.env", "d:..hidden", "f:Node_Modules", "f:targets"},
       {"Node_Modules", "targets"}},
      {"links", {"d:real", "f:b", "l:a>real", "l:c>missing", "f:d"}, {"real/", "a", "b", "c", "d"}},
      {"only skipped", {"d:.git", "d:target", "f:node_modules"}, {}},
      {"empty", {}, {}},
      // Names that differ only in invalid bytes are each listed.
      {"bad utf8", {"f:x\xFF", "f:x\xFE"}, {"x\xEF\xBF\xBD", "x\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make(c.name, c.items);
    auto r = list(dir);
    ASSERT_TRUE(r.ok) << r.value.dump();
    ASSERT_TRUE(r.value.is_array());
    EXPECT_EQ(shape(r.value), c.expected);
  }
}

TEST_F(ListDirTest, EntryRecordAndPathJoin) {
  const fs::path dir = make("join", {"d:sub", "f:file"});
  const std::string p = dir.string();
  auto without = list(p);
  auto with = list(p + "/");
  ASSERT_TRUE(without.ok && with.ok);
  EXPECT_EQ(without.value.dump(), Json::array({
                                                  Json{{"name", "sub"}, {"path", p + "/sub"}, {"is_dir", true}},
                                                  Json{{"name", "file"}, {"path", p + "/file"}, {"is_dir", false}},
                                              })
                                      .dump());
  EXPECT_EQ(with.value, without.value);
  // A doubled slash is kept as given: only one more is never added.
  auto doubled = list(p + "//");
  ASSERT_TRUE(doubled.ok);
  EXPECT_EQ(doubled.value[0]["path"], Json(p + "//sub"));
}

TEST_F(ListDirTest, RelativePathGivesRelativeEntries) {
  make("rel", {"f:one"});
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root_);
  auto r = list("rel");
  fs::current_path(old_cwd);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value[0]["path"], Json("rel/one"));
}

TEST_F(ListDirTest, FolderThatCannotBeOpened) {
  make("errors", {"f:file"});
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {(root_ / "errors" / "file").string(), ENOTDIR},
      {(root_ / "missing").string(), ENOENT},
      {"", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = list(c.path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(os_error_text(c.error)));
  }
}

TEST(CompareDirEntries, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool a_first;
    bool b_first;
  };
  const Case cases[] = {
      {R"({"name":"z","is_dir":true})", R"({"name":"a","is_dir":false})", true, false},
      {R"({"name":"Zeta","is_dir":false})", R"({"name":"alpha","is_dir":false})", true, false},
      {R"({"name":"abc"})", R"({"name":"abcd"})", true, false},
      {R"({"name":"same"})", R"({"name":"same"})", false, false},
      // A missing or non-boolean is_dir counts as false.
      {R"({"name":"b","is_dir":"yes"})", R"({"name":"a"})", false, true},
      {R"({"name":"b","is_dir":1})", R"({"name":"a","is_dir":false})", false, true},
      // A missing or non-text name counts as the empty text.
      {R"({"is_dir":false})", R"({"name":"a"})", true, false},
      {R"({"name":5})", R"({"name":""})", false, false},
      // Not even an object: no is_dir, no name.
      {R"(null)", R"({"name":"a"})", true, false},
      // Code-point order over UTF-8: U+00E9 after "z", U+FFFD after U+00E9.
      {R"({"name":"z"})", R"({"name":"é"})", true, false},
      {R"({"name":"é"})", R"({"name":"\ufffd"})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Json a = Json::parse(c.a), b = Json::parse(c.b);
    EXPECT_EQ(compare_dir_entries(a, b), c.a_first);
    EXPECT_EQ(compare_dir_entries(b, a), c.b_first);
  }
}

// Without a display (no GTK shell) there is nothing to show the chooser on:
// the command answers as if the user had cancelled.
TEST(PickWorkspaceFolder, WithoutADisplayAnswersNull) {
  TestApp t;
  auto r = t.call("pick_workspace_folder");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->value, Json(nullptr));
}

}  // namespace
}  // namespace qm
