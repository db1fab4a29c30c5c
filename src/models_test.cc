/*
 * Runs ollama_list and ollama_delete through TestApp against a FakeOllama in a Sandbox. Each case
 * sets the fake's outputs and exit codes with put and reads what it recorded with get. The cases
 * cover table parsing, trimming of error output, passing the model as one argument, reading the
 * models folder setting anew for every child, and failures when the program is missing or cannot
 * run.
 */
#include "src/models.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "src/build_constants.h"
#include "src/testing/fake_ollama.h"
#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

using testing::FakeOllama;
using testing::Sandbox;

class ModelsTest : public ::testing::Test {
 protected:
  // A missing reply counts as a failure and yields a failed reply carrying "no reply", so the test
  // can go on.
  TestReply call(const std::string& command, Json args = Json::object()) {
    auto r = t_.call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command;
    return r.value_or(TestReply{false, "no reply"});
  }

  Sandbox box_;
  TestApp t_;
};

TEST_F(ModelsTest, ListParsesTheTable) {
  FakeOllama fake(box_);
  const std::string header = "NAME                ID              SIZE      MODIFIED     \n";
  // A line with no header above it is taken as the header and skipped. With CRLF line ends the
  // carriage return is dropped by the white-space split. Invalid bytes in the name and the size
  // become the same three-byte sequence.
  const struct {
    const char* what;
    std::string out;
    int status;
    const char* expected;
  } cases[] = {
      {"exit 1", header + "llama3:8b  365c0bd3c000  4.7 GB  2 weeks ago\n", 1, "[]"},
      {"header only", header, 0, "[]"},
      {"nothing", "", 0, "[]"},
      {"one line without a header", "llama3:8b  365c0bd3c000  4.7 GB  2 weeks ago", 0, "[]"},
      {"two fields skipped", header + "a b\n", 0, "[]"},
      {"three fields", header + "a b 12\n", 0, R"([{"name":"a","size":"12"}])"},
      {"four and more", header + "llama3:8b  365c0bd3c000  4.7 GB  2 weeks ago\nx id 1 MB\n", 0,
       R"([{"name":"llama3:8b","size":"4.7 GB"},{"name":"x","size":"1 MB"}])"},
      {"crlf", header.substr(0, header.size() - 1) + "\r\na id 3 GB\r\nb id 4\r\n", 0,
       R"([{"name":"a","size":"3 GB"},{"name":"b","size":"4"}])"},
      {"tabs, runs and edges", header + "\t  a\t\tid   5 \t KB   \n \n", 0, R"([{"name":"a","size":"5 KB"}])"},
      {"unicode white space", header + "a\xE3\x80\x80id\xC2\xA0" "6\xE2\x80\x83GB\n", 0,
       R"([{"name":"a","size":"6 GB"}])"},
      {"invalid utf-8", header + "mo\xFF" "del id 7 \xC3GB\n", 0,
       "[{\"name\":\"mo\xEF\xBF\xBD" "del\",\"size\":\"7 \xEF\xBF\xBDGB\"}]"},
      {"last line without a line end", header + "a id 8 TB", 0, R"([{"name":"a","size":"8 TB"}])"},
  };
  // One fake and one app serve every case; each case overwrites the list output and exit status.
  for (const auto& c : cases) {
    fake.put("list.out", c.out);
    fake.put("list.status", std::to_string(c.status));
    TestReply r = call("ollama_list");
    EXPECT_TRUE(r.ok) << c.what << ": " << r.value;
    EXPECT_EQ(r.value.dump(), c.expected) << c.what;
  }
}

TEST_F(ModelsTest, DeleteAnswersTheTrimmedErrorOutput) {
  FakeOllama fake(box_);
  // Standard output is never used. On success the answer is null even when there is error output;
  // on failure only the error output counts, trimmed, and it may be empty.
  const struct {
    const char* what;
    int status;
    const char* out;
    const char* err;
    bool ok;
    const char* error;
  } cases[] = {
      {"success", 0, "deleted 'm'\n", "warning\n", true, ""},
      {"failure with a message", 1, "ignored\n", "Error: model 'm' not found\n", false, "Error: model 'm' not found"},
      {"failure with crlf and spaces", 2, "", " \t Error: busy\r\n\n", false, "Error: busy"},
      {"failure without output", 1, "", "", false, ""},
      {"invalid utf-8", 1, "", "bad \xFF byte\n", false, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    fake.put("rm.status", std::to_string(c.status));
    fake.put("rm.out", c.out);
    fake.put("rm.err", c.err);
    TestReply r = call("ollama_delete", {{"model", "m"}});
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.value;
    EXPECT_EQ(r.value, c.ok ? Json(nullptr) : Json(c.error)) << c.what;
  }
}

TEST_F(ModelsTest, DeletePassesTheModelAsOneArgument) {
  FakeOllama fake(box_);
  // The fake records "2|" followed by the model text. That text arrives unchanged for a plain
  // name, for one with spaces and shell syntax, and for the empty text.
  for (const char* model : {"llama3:8b", "a b; $(touch x) 'q'", ""}) {
    TestReply r = call("ollama_delete", {{"model", model}});
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_EQ(fake.get("rm.args"), std::string("2|") + model);
  }
}

TEST_F(ModelsTest, EveryChildGetsTheModelsFolderReadAnew) {
  FakeOllama fake(box_);
  // With no setting saved, the inherited OLLAMA_MODELS passes through unchanged.
  box_.env().set("OLLAMA_MODELS", "inherited");
  call("ollama_list");
  EXPECT_EQ(fake.get("env.list"), "inherited");  // no setting: environment unchanged
  // After each save, both list and rm get the new value, the empty text included, which shows the
  // setting is read for every child.
  for (const char* path : {"/models one", ""}) {
    ASSERT_TRUE(call("ollama_set_models_path", {{"path", path}}).ok);
    call("ollama_list");
    EXPECT_EQ(fake.get("env.list"), path);
    call("ollama_delete", {{"model", "m"}});
    EXPECT_EQ(fake.get("env.rm"), path);
  }
  box_.env().unset("OLLAMA_MODELS");
  // Saving null clears the setting, and with the variable also unset the child sees no
  // OLLAMA_MODELS at all.
  ASSERT_TRUE(call("ollama_set_models_path", {{"path", nullptr}}).ok);
  call("ollama_delete", {{"model", "m"}});
  EXPECT_EQ(fake.get("env.rm"), "<unset>");
}

TEST_F(ModelsTest, ProgramMissingOrNotRunnable) {
  // When the build tree holds this program the missing-program case cannot arise, so the test
  // skips.
  if (std::filesystem::exists(std::filesystem::path(build_constants().build_tree) / "binaries" /
                              "ollama-x86_64-unknown-linux-gnu")) {
    GTEST_SKIP() << "an ollama program is installed in the build tree";
  }
  const std::string missing = "ollama binary not found \xE2\x80\x94 run sidecar/ollama/build.sh first";
  EXPECT_EQ(call("ollama_list").value, missing);
  EXPECT_EQ(call("ollama_delete", {{"model", "m"}}).value, missing);
  // A folder named ollama is found by the resolver but cannot run. Both commands answer with the
  // permission error's display text.
  std::filesystem::create_directories(box_.bin() / "ollama");  // found, but cannot be run
  TestReply list = call("ollama_list");
  EXPECT_FALSE(list.ok);
  EXPECT_EQ(list.value, "Permission denied (os error 13)");
  EXPECT_EQ(call("ollama_delete", {{"model", "m"}}).value, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace qm
