// Settings files the program cannot use, met by the real program at start-up
// under Xvfb: the window comes up and the page is answered, where a deep file
// crashed every start and a named pipe hung it for good.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

TEST(DesktopE2E, StartsWithASettingsFileItCannotUse) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string save_error;  // of ollama_set_models_path; empty when it saves
  } cases[] = {
      {"deep",
       [](const fs::path& f) {
         write_file(f, "{\"dev_config\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
       },
       ""},
      {"deep beside a valid value",
       [](const fs::path& f) {
         write_file(f, R"({"dev_config":{"workspace_path":"/w"},"x":)" + std::string(10000, '[') +
                           std::string(10000, ']') + "}");
       },
       ""},
      {"a named pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, ""},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    // An Ollama the program finds, so that start-up reads the models folder
    // from the store while it starts the model server.
    TempDir bin;
    write_file(bin.path() / "ollama", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin.path() / "ollama", fs::perms::owner_all);
    const fs::path file = home.path() / ".local/share/com.quillmere.desktop/dev.json";
    fs::create_directories(file.parent_path());
    c.make(file);

    DesktopApp::Options options;
    options.home = home.path().string();
    options.env = {{"QUILLMERE_TEST_EXE_DIR", bin.path().string()}};
    auto started = DesktopApp::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    auto& app = **started;
    auto config = app.invoke("get_dev_config");
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(*config, (Json{{"workspace_path", nullptr}}));
    auto set = app.invoke("ollama_set_models_path", {{"path", "/m"}});
    if (c.save_error.empty()) {
      ASSERT_TRUE(set.ok()) << set.error();
      EXPECT_EQ(read_file(file), std::optional<std::string>("{\n  \"ollama_models_path\": \"/m\"\n}"));
    } else {
      EXPECT_EQ(set.error(), c.save_error);
    }
    EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(0)).has_value());
  }
}

}  // namespace
}  // namespace qm::testing
