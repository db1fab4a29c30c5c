#include "src/settings.h"

#include <filesystem>

#include <gtest/gtest.h>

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
    return text ? Json::parse(*text) : Json();
  }

  // The reply value of a call that must succeed.
  Json ok(const std::string& command, Json args = Json::object()) {
    auto r = t_.call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command;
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
    return r->value.is_string() ? r->value.get<std::string>() : r->value.dump();
  }

  Sandbox box_;  // before the application: it sets the environment
  TestApp t_;
};

TEST_F(SettingsTest, FirstStartWithoutAFile) {
  EXPECT_EQ(ok("ollama_get_models_path"), nullptr);
  EXPECT_EQ(ok("get_dev_config").dump(), R"({"workspace_path":null})");
  EXPECT_FALSE(fs::exists(dev_json()));
  EXPECT_EQ(read_ollama_models_path(t_.app()), std::nullopt);
}

TEST_F(SettingsTest, ModelsPathIsStoredExactlyAsSent) {
  for (const char* path : {"", "/no/such/folder", "relative/ x\xC3\xA9", "/m"}) {
    EXPECT_EQ(ok("ollama_set_models_path", {{"path", path}}), nullptr);
    EXPECT_EQ(ok("ollama_get_models_path"), path);
    EXPECT_EQ(read_ollama_models_path(t_.app()), std::optional<std::string>(path));
    EXPECT_EQ(file_json()["ollama_models_path"], path);
  }
  EXPECT_FALSE(fs::exists("/no/such/folder"));
}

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
  ok("set_dev_config", {{"config", {{"workspace_path", "/kept"}}}});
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
  EXPECT_EQ(ok("get_dev_config").dump(), R"({"workspace_path":null})");
  ok("ollama_set_models_path", {{"path", "/m"}});
  EXPECT_EQ(file_json()["keep"].dump(), R"({"x":[1,"y"]})");
  ok("set_dev_config", {{"config", {{"workspace_path", "/w"}}}});
  ok("ollama_set_models_path", Json::object());
  EXPECT_EQ(file_json().dump(), R"({"keep":{"x":[1,"y"]},"dev_config":{"workspace_path":"/w"}})");
}

TEST_F(SettingsTest, DevConfigEditedIntoPlainTextBeforeStart) {
  ::qm::testing::write_file(dev_json(), R"({"dev_config":"plain text"})");
  EXPECT_EQ(ok("get_dev_config").dump(), R"({"workspace_path":null})");
  auto saved = read_saved_dev_config(t_.app());
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->has_value());
}

TEST_F(SettingsTest, MalformedFileStartsEmptyAndIsReplaced) {
  ::qm::testing::write_file(dev_json(), R"({"ollama_models_path":"/m",)");
  EXPECT_EQ(ok("ollama_get_models_path"), nullptr);
  ok("set_dev_config", {{"config", {{"workspace_path", "/w"}}}});
  EXPECT_EQ(file_json().dump(), R"({"dev_config":{"workspace_path":"/w"}})");
}

TEST_F(SettingsTest, FileChangedOnDiskIsNotSeenAndIsOverwritten) {
  ok("ollama_set_models_path", {{"path", "/a"}});
  ::qm::testing::write_file(dev_json(), R"({"ollama_models_path":"/disk","other":1})");
  EXPECT_EQ(ok("ollama_get_models_path"), "/a");
  ok("set_dev_config", {{"config", Json::object()}});
  EXPECT_EQ(file_json().dump(), R"({"ollama_models_path":"/a","dev_config":{"workspace_path":null}})");
}

TEST_F(SettingsTest, FailedSaveAnswersTheOsErrorAndKeepsTheChange) {
  ::qm::testing::write_file(box_.root() / "blocker", "a file, not a folder");
  box_.env().set("XDG_DATA_HOME", (box_.root() / "blocker" / "data").string());
  EXPECT_EQ(fails("ollama_set_models_path", {{"path", "/new"}}), "Not a directory (os error 20)");
  EXPECT_EQ(ok("ollama_get_models_path"), "/new");
  EXPECT_EQ(fails("set_dev_config", {{"config", {{"workspace_path", "/w"}}}}), "Not a directory (os error 20)");
  EXPECT_EQ(ok("get_dev_config").dump(), R"({"workspace_path":"/w"})");
  EXPECT_EQ(fails("ollama_set_models_path", Json::object()), "Not a directory (os error 20)");
  EXPECT_EQ(ok("ollama_get_models_path"), nullptr);
}

TEST_F(SettingsTest, UnknownPathWithoutADataFolder) {
  box_.env().unset("XDG_DATA_HOME");
  box_.env().unset("HOME");
  EXPECT_EQ(ok("ollama_get_models_path"), nullptr);
  EXPECT_EQ(fails("ollama_set_models_path", {{"path", "/m"}}), "unknown path");
  EXPECT_EQ(fails("get_dev_config"), "unknown path");
  EXPECT_EQ(fails("set_dev_config", {{"config", Json::object()}}), "unknown path");
  EXPECT_FALSE(read_saved_dev_config(t_.app()).ok());
}

TEST_F(SettingsTest, FileFormIsIndentedJson) {
  ok("ollama_set_models_path", {{"path", "/m"}});
  ok("set_dev_config", {{"config", {{"workspace_path", "/w"}}}});
  EXPECT_EQ(*::qm::testing::read_file(dev_json()),
            "{\n  \"ollama_models_path\": \"/m\",\n  \"dev_config\": {\n    \"workspace_path\": \"/w\"\n  }\n}");
}

}  // namespace
}  // namespace qm
