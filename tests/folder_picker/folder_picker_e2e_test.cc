// pick_workspace_folder with the real program under Xvfb: the GTK folder
// chooser opens on the main thread while the command's worker waits, and
// keys sent with xdotool close it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

Result<std::string> xdotool(const std::string& display, const std::vector<std::string>& args) {
  auto r = run_process("xdotool", args, {{"DISPLAY", display}});
  if (!r.ok()) return Err(r.error());
  if (!r->status.success()) return Err("xdotool " + args[0] + ": " + r->err);
  return r->out;
}

Result<std::unique_ptr<DesktopApp>> start_app(const std::string& home = "") {
  DesktopApp::Options o;
  o.home = home;
  // The chooser saves its view settings; keep them in memory.
  o.env = {{"GSETTINGS_BACKEND", "memory"}};
  return DesktopApp::start(std::move(o));
}

// The program's visible window that is not the main window "Quillmere",
// once the chooser is shown; nothing after 30 s.
std::optional<std::string> wait_for_chooser(DesktopApp& app) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ids = xdotool(app.display(), {"search", "--onlyvisible", "--pid", std::to_string(app.process().pid())});
    std::istringstream lines(ids.ok() ? *ids : "");
    for (std::string id; std::getline(lines, id);) {
      auto name = xdotool(app.display(), {"getwindowname", id});
      if (name.ok() && *name != "Quillmere\n") return id;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Invokes pick_workspace_folder, waits for the chooser, focuses it, presses
// `first` once and then `repeat` every 2 s until the command answers (a
// key that arrives before the chooser is ready for it changes nothing).
Result<Json> pick_with_keys(DesktopApp& app, const std::vector<std::string>& first, const std::string& repeat) {
  auto answer = std::async(std::launch::async, [&app] { return app.invoke("pick_workspace_folder"); });
  auto chooser = wait_for_chooser(app);
  if (!chooser) return Err("the folder chooser did not appear");
  auto focused = xdotool(app.display(), {"windowfocus", "--sync", *chooser});
  if (!focused.ok()) return Err(focused.error());
  std::vector<std::string> keys{"key"};
  keys.insert(keys.end(), first.begin(), first.end());
  for (int i = 0; i < 15; ++i) {
    if (i > 0) keys = {"key", repeat};
    if (keys.size() > 1) (void)xdotool(app.display(), keys);
    if (answer.wait_for(2s) == std::future_status::ready) break;
  }
  return answer.get();
}

TEST(FolderPickerE2E, CancelledAnswersNull) {
  auto app = start_app();
  ASSERT_TRUE(app.ok()) << app.error();
  auto r = pick_with_keys(**app, {"Escape"}, "Escape");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  // The application goes on answering after the chooser closed.
  auto again = (*app)->invoke("list_dir", {{"path", (*app)->home()}});
  EXPECT_TRUE(again.ok()) << again.error();
}

// Alt+Home shows the home folder; Return then selects the shown folder.
TEST(FolderPickerE2E, ChosenFolderAnswersItsPath) {
  TempDir tmp;
  const std::string home = tmp.sub("h\xC3\xB4me \"dir\"");
  std::filesystem::create_directories(home);
  {
    auto app = start_app(home);
    ASSERT_TRUE(app.ok()) << app.error();
    auto r = pick_with_keys(**app, {"alt+Home", "Return"}, "Return");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json(home));
  }
}

}  // namespace
}  // namespace qm::testing
