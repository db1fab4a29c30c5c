/*
 * Tests the settings commands through a test application whose store file lives at <sandbox
 * data>/<identifier>/dev.json. The fixture's tests check exact round trips, key deletion, accepted
 * and refused workspace forms with their error texts, and unknown members kept. They also cover
 * malformed files, files changed on disk, failed saves, a missing data folder and the saved file's
 * layout. A second test builds files the store cannot use, each in its own sandbox and
 * application. It checks that each is read as empty, answered within a time bound, and replaced or
 * refused on the first save.
 */
#include "src/settings.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

class SettingsTest : public ::testing::Test {
 protected:
  fs::path dev_json() const { return box_.data() / t_.app().config().identifier / "dev.json"; }

  Json file_json() const {
    auto text = ::qm::testing::read_file(dev_json());
    EXPECT_TRUE(text.has_value());
    // A missing file yields a null Json, so the comparisons fail instead of the parse throwing.
    return text ? Json::parse(*text) : Json();
  }

  // The reply value of a call that must succeed.
  Json ok(const std::string& command, Json args = Json::object()) {
    auto r = t_.call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command;
    // A missing reply returns a marker value, so the caller's comparison also fails.
    if (!r) return Json("no reply");
    EXPECT_TRUE(r->ok) << command << ": " << r->value;
    return r->value;
  }

  // The error text of a call that must fail.
  std::string fails(const std::string& command, Json args = Json::object()) {
    auto r = t_.call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command;
    if (!r) return "no reply";
    EXPECT_FALSE(r->ok) << command << ": " << r->value;
    // Non-string error values are dumped so they can still be compared as text.
    return r->value.is_string() ? r->value.get<std::string>() : r->value.dump();
  }

  Sandbox box_;  // before the application: it sets the environment
  TestApp t_;
};

// Reading alone creates no file; only a save writes one.
TEST_F(SettingsTest, FirstStartWithoutAFile) {
  EXPECT_EQ(ok("ollama_get_models_path"), nullptr);
  EXPECT_EQ(ok("get_dev_config").dump(), R"({"workspace_path":null})");
  EXPECT_FALSE(fs::exists(dev_json()));
  EXPECT_EQ(read_ollama_models_path(t_.app()), std::nullopt);
}

TEST_F(SettingsTest, ModelsPathIsStoredExactlyAsSent) {
  // The paths include the empty text and non-ASCII bytes. Each is stored exactly as sent and never
  // checked or created on disk, as the last check shows.
  for (const char* path : {"", "/no/such/folder", "relative/ x\xC3\xA9", "/m"}) {
    EXPECT_EQ(ok("ollama_set_models_path", {{"path", path}}), nullptr);
    EXPECT_EQ(ok("ollama_get_models_path"), path);
    EXPECT_EQ(read_ollama_models_path(t_.app()), std::optional<std::string>(path));
    EXPECT_EQ(file_json()["ollama_models_path"], path);
  }
  EXPECT_FALSE(fs::exists("/no/such/folder"));
}

// A missing "path" and a null one both delete the key. The save still writes the file, here as an
// empty object after the file was removed.
TEST_F(SettingsTest, AbsentOrNullPathDeletesTheKeyAndStillWritesTheFile) {
  for (Json args : {Json::object(), Json{{"path", nullptr}}}) {
    fs::remove(dev_json());
    EXPECT_EQ(ok("ollama_set_models_path", args), nullptr);
    EXPECT_EQ(file_json(), Json::object());
  }
  ok("ollama_set_models_path", {{"path", "/m"}});
  ok("ollama_set_models_path", {{"path", nullptr}});
  EXPECT_EQ(ok("ollama_get_models_path"), nullptr);
  EXPECT_EQ(file_json(), Json::object());
}

// Extra members are dropped, a missing or null workspace_path is stored as null, and a one-element
// array is read by position. The stored form is also what get_dev_config answers.
TEST_F(SettingsTest, WorkspaceSettingForms) {
  const struct {
    Json config;
    const char* stored;  // the stored form after the call
  } accepted[] = {
      {{{"workspace_path", "/w"}, {"extra", 1}}, R"({"workspace_path":"/w"})"},
      {{{"workspace_path", nullptr}}, R"({"workspace_path":null})"},
      {Json::object(), R"({"workspace_path":null})"},
      {Json::array({"/one"}), R"({"workspace_path":"/one"})"},
      {Json::array({nullptr}), R"({"workspace_path":null})"},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(ok("set_dev_config", {{"config", c.config}}), nullptr) << c.config;
    EXPECT_EQ(file_json()["dev_config"].dump(), c.stored) << c.config;
    EXPECT_EQ(ok("get_dev_config").dump(), c.stored) << c.config;
  }
  // A known value is saved before the refused calls, and the checks at the end show none of them
  // changed it.
  ok("set_dev_config", {{"config", {{"workspace_path", "/kept"}}}});
  // Each refusal text starts with the argument and command names, followed by the DevConfig
  // reader's message.
  const std::string prefix = "invalid args `config` for command `set_dev_config`: ";
  const struct {
    Json args;
    const char* message;
  } rejected[] = {
      {{{"config", Json::array()}}, "invalid length 0, expected struct DevConfig with 1 element"},
      {{{"config", Json::array({"/a", "/b"})}}, "invalid length 2, expected fewer elements in array"},
      {{{"config", nullptr}}, "invalid type: null, expected struct DevConfig"},
      {{{"config", "/text"}}, "invalid type: string \"/text\", expected struct DevConfig"},
      {{{"config", {{"workspace_path", 3}}}}, "invalid type: integer `3`, expected a string"},
      {Json::object(), "command set_dev_config missing required key config"},
  };
  for (const auto& c : rejected) {
    EXPECT_EQ(fails("set_dev_config", c.args), prefix + c.message);
  }
  EXPECT_EQ(ok("get_dev_config").dump(), R"({"workspace_path":"/kept"})");
  EXPECT_EQ(file_json()["dev_config"].dump(), R"({"workspace_path":"/kept"})");
}

TEST_F(SettingsTest, UnknownMembersSurviveEverySave) {
  ::qm::testing::write_file(dev_json(), R"({"keep":{"x":[1,"y"]},"ollama_models_path":5,"dev_config":7})");
  EXPECT_EQ(ok("ollama_get_models_path"), nullptr);  // not a text: absent
  // A dev_config of 7 is refused by the reader, so it reads as nothing saved.
  EXPECT_EQ(ok("get_dev_config").dump(), R"({"workspace_path":null})");
  ok("ollama_set_models_path", {{"path", "/m"}});
  EXPECT_EQ(file_json()["keep"].dump(), R"({"x":[1,"y"]})");
  ok("set_dev_config", {{"config", {{"workspace_path", "/w"}}}});
  ok("ollama_set_models_path", Json::object());
  // Only the keys this run set or removed change. "keep" survives untouched and stays first, and
  // removing ollama_models_path leaves dev_config where the file had it.
  EXPECT_EQ(file_json().dump(), R"({"keep":{"x":[1,"y"]},"dev_config":{"workspace_path":"/w"}})");
}

TEST_F(SettingsTest, DevConfigEditedIntoPlainTextBeforeStart) {
  ::qm::testing::write_file(dev_json(), R"({"dev_config":"plain text"})");
  // Plain text is not a DevConfig, so the default is answered and no error is returned.
  EXPECT_EQ(ok("get_dev_config").dump(), R"({"workspace_path":null})");
  auto saved = read_saved_dev_config(t_.app());
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->has_value());
}

TEST_F(SettingsTest, MalformedFileStartsEmptyAndIsReplaced) {
  ::qm::testing::write_file(dev_json(), R"({"ollama_models_path":"/m",)");
  // The truncated file reads as an empty store, so its "/m" is lost and the first save writes only
  // the new key.
  EXPECT_EQ(ok("ollama_get_models_path"), nullptr);
  ok("set_dev_config", {{"config", {{"workspace_path", "/w"}}}});
  EXPECT_EQ(file_json().dump(), R"({"dev_config":{"workspace_path":"/w"}})");
}

TEST_F(SettingsTest, FileChangedOnDiskIsNotSeenAndIsOverwritten) {
  ok("ollama_set_models_path", {{"path", "/a"}});
  ::qm::testing::write_file(dev_json(), R"({"ollama_models_path":"/disk","other":1})");
  // The store keeps what this run loaded and set in memory. The edit on disk is therefore not
  // seen, and the next save overwrites it, dropping "other".
  EXPECT_EQ(ok("ollama_get_models_path"), "/a");
  ok("set_dev_config", {{"config", Json::object()}});
  EXPECT_EQ(file_json().dump(), R"({"ollama_models_path":"/a","dev_config":{"workspace_path":null}})");
}

TEST_F(SettingsTest, FailedSaveAnswersTheOsErrorAndKeepsTheChange) {
  ::qm::testing::write_file(box_.root() / "blocker", "a file, not a folder");
  // A regular file on the data path means the folder cannot be created, so saves fail with
  // ENOTDIR. The set path, the config and the deletion still stay in memory and are answered by
  // the reads that follow.
  box_.env().set("XDG_DATA_HOME", (box_.root() / "blocker" / "data").string());
  EXPECT_EQ(fails("ollama_set_models_path", {{"path", "/new"}}), "Not a directory (os error 20)");
  EXPECT_EQ(ok("ollama_get_models_path"), "/new");
  EXPECT_EQ(fails("set_dev_config", {{"config", {{"workspace_path", "/w"}}}}), "Not a directory (os error 20)");
  EXPECT_EQ(ok("get_dev_config").dump(), R"({"workspace_path":"/w"})");
  EXPECT_EQ(fails("ollama_set_models_path", Json::object()), "Not a directory (os error 20)");
  EXPECT_EQ(ok("ollama_get_models_path"), nullptr);
}

// Without XDG_DATA_HOME and HOME the data folder is unknown. The models-path reader swallows the
// open failure and answers null; every other command, and read_saved_dev_config, passes "unknown
// path" on.
TEST_F(SettingsTest, UnknownPathWithoutADataFolder) {
  box_.env().unset("XDG_DATA_HOME");
  box_.env().unset("HOME");
  EXPECT_EQ(ok("ollama_get_models_path"), nullptr);
  EXPECT_EQ(fails("ollama_set_models_path", {{"path", "/m"}}), "unknown path");
  EXPECT_EQ(fails("get_dev_config"), "unknown path");
  EXPECT_EQ(fails("set_dev_config", {{"config", Json::object()}}), "unknown path");
  EXPECT_FALSE(read_saved_dev_config(t_.app()).ok());
}

// The file is saved with two-space indentation, keys in the order they were first set, and no
// final line feed.
TEST_F(SettingsTest, FileFormIsIndentedJson) {
  ok("ollama_set_models_path", {{"path", "/m"}});
  ok("set_dev_config", {{"config", {{"workspace_path", "/w"}}}});
  EXPECT_EQ(*::qm::testing::read_file(dev_json()),
            "{\n  \"ollama_models_path\": \"/m\",\n  \"dev_config\": {\n    \"workspace_path\": \"/w\"\n  }\n}");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// An array nested `levels` deep.
std::string deep_value(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Settings files the program cannot use: each is an empty store, answered at
// once, and the first save writes only what was set in this run, without
// recursing into or reproducing what the file held. Before, a deep file
// crashed every start (and, beside a valid value, the first save), a named
// pipe hung the first read for good, and a wide file took seconds to read.
TEST(SettingsFileTest, FilesTheStoreCannotUse) {
  using Clock = std::chrono::steady_clock;
  // Each case describes one store file: what make writes, the two answers expected, the save error
  // (empty when the save must succeed) and the file after the save (empty when only size and order
  // are checked). An object adds one nesting level, so deep_value(kMaxJsonDepth - 1) inside it
  // sits exactly at the bound and is kept. deep_value(kMaxJsonDepth) goes one level past the
  // bound, and the whole file then reads as empty.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    Json workspace;    // get_dev_config's workspace_path
    Json models_path;  // ollama_get_models_path
    std::string save_error;
    std::string file_after;  // the file after the save, when it succeeds
  } cases[] = {
      {"deep at start",
       [](const fs::path& f) { ::qm::testing::write_file(f, "{\"dev_config\":" + deep_value(200000) + "}"); },
       nullptr, nullptr, "", R"({"ollama_models_path":"/new"})"},
      {"deep beside a valid value",
       [](const fs::path& f) {
         ::qm::testing::write_file(f, R"({"dev_config":{"workspace_path":"/w"},"ollama_models_path":"/m","x":)" +
                                          deep_value(20000) + "}");
       },
       nullptr, nullptr, "", R"({"ollama_models_path":"/new"})"},
      {"just past the nesting bound",
       [](const fs::path& f) {
         ::qm::testing::write_file(f, R"({"ollama_models_path":"/m","x":)" + deep_value(kMaxJsonDepth) + "}");
       },
       nullptr, nullptr, "", R"({"ollama_models_path":"/new"})"},
      {"a named pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, nullptr, nullptr, "",
       R"({"ollama_models_path":"/new"})"},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, nullptr, nullptr,
       "Is a directory (os error 21)", ""},
      // Usable, however wide: read and saved whole, in its order.
      {"wide",
       [](const fs::path& f) {
         // Members run up to ,"k149999":149999, at most 17 bytes each, so the file stays under
         // about 2.6 MB, below the 4 MiB limit checked after the save.
         std::string text = R"({"dev_config":{"workspace_path":"/w"})";
         for (int i = 0; i < 150000; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
         ::qm::testing::write_file(f, text + R"(,"ollama_models_path":"/m"})");
       },
       "/w", "/m", "", ""},
      // Within the bound, a value is kept and saved as it was.
      {"at the nesting bound",
       [](const fs::path& f) {
         ::qm::testing::write_file(f, R"({"ollama_models_path":"/m","x":)" + deep_value(kMaxJsonDepth - 1) + "}");
       },
       nullptr, "/m", "", R"({"ollama_models_path":"/new","x":)" + deep_value(kMaxJsonDepth - 1) + "}"},
  };
  // Each case gets a fresh sandbox and application, so no loaded store carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    TestApp t;
    const fs::path file = box.data() / t.app().config().identifier / "dev.json";
    fs::create_directories(file.parent_path());
    c.make(file);
    // Timing runs from here, after the file exists, to the end of the case, and is bounded at 10
    // seconds.
    const auto start = Clock::now();

    auto saved = read_saved_dev_config(t.app());  // what the start-up pull reads
    ASSERT_TRUE(saved.ok()) << saved.error();
    // Only the wide case expects a saved workspace.
    EXPECT_EQ(saved->has_value(), !c.workspace.is_null());
    // The 20-second reply limit is longer than the 10-second bound, so a slow reply still arrives
    // and is caught by the timing check.
    auto config = t.call("get_dev_config", Json::object(), std::chrono::seconds(20));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->value, (Json{{"workspace_path", c.workspace}}));
    auto models = t.call("ollama_get_models_path", Json::object(), std::chrono::seconds(20));
    ASSERT_TRUE(models.has_value());
    EXPECT_EQ(models->value, c.models_path);

    // Every case saves "/new". For the folder case that save fails with EISDIR, and the file is
    // not read back.
    auto set = t.call("ollama_set_models_path", {{"path", "/new"}}, std::chrono::seconds(20));
    ASSERT_TRUE(set.has_value());
    if (c.save_error.empty()) {
      EXPECT_TRUE(set->ok) << set->value;
      auto text = ::qm::testing::read_file(file);
      ASSERT_TRUE(text.has_value());
      if (!c.file_after.empty()) {
        EXPECT_EQ(Json::parse(*text).dump(), c.file_after);
      }
      if (c.file_after.empty()) {  // wide: about its own size, in its order
        EXPECT_LT(text->size(), 4u << 20);
        // The first member is still dev_config, so the saved file keeps the original order.
        EXPECT_EQ(Json::parse(*text).begin().key(), "dev_config");
      }
    } else {
      EXPECT_EQ(set->value, c.save_error);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace qm
