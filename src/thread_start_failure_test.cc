// A command whose worker thread cannot be started (the system is out of
// threads) ends its task without an answer; the program goes on, and a pull
// that nobody would read is killed and reaped.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/thread_start_failure.h"
#include "framework/testing/page_call.h"
#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Sandbox;

// Hands `command` to the application as the page would, without waiting and
// without starting a thread; `replied` is set if an answer ever comes.
void send(const AppHandle& app, const std::string& command, std::shared_ptr<std::atomic<bool>> replied) {
  Invoke call;
  call.command = command;
  call.body = Json{{"model", "m"}};
  call.window_label = "main";
  call.page_url = app.config().web_origin + "/";
  call.reply = std::make_shared<ReplyChannel>([replied](bool, Json) { *replied = true; });
  app.run_on_main_thread([app, call]() mutable { dispatch_page_call(app, std::move(call), true); });
}

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ThreadStartFailure, TheTaskEndsWithoutAnAnswerAndTheProgramGoesOn) {
  Sandbox box;
  const fs::path pid_file = box.root() / "pull.pid";
  // The pull runs until killed; everything else answers an empty list.
  box.write_program("ollama", "case \"$1\" in\n  pull) echo $$ > '" + pid_file.string() +
                                  "'; exec sleep 300 ;;\n  *) echo 'NAME ID SIZE MODIFIED' ;;\nesac\n");
  box.env().set("TMPDIR", box.root().string());
  TestApp app;

  struct Case {
    const char* command;
    bool starts_a_pull;
  };
  for (const Case c : {Case{"ollama_pull", true}, Case{"ollama_install_gpu_libs", false}}) {
    SCOPED_TRACE(c.command);
    auto replied = std::make_shared<std::atomic<bool>>(false);
    const int refused = testing::g_thread_starts.refused;
    {
      // A refused start waits until released, so the pull's program is seen
      // running before the command learns that its reader cannot start.
      testing::ThreadStartsFail no_threads(/*held=*/c.starts_a_pull);
      send(app.app(), c.command, replied);
      ASSERT_TRUE(eventually([&] { return testing::g_thread_starts.refused > refused; }));
      if (c.starts_a_pull) {
        ASSERT_TRUE(eventually([&] { return ::qm::testing::read_file(pid_file).value_or("").ends_with("\n"); }));
        const pid_t pid = std::stoi(*::qm::testing::read_file(pid_file));
        EXPECT_EQ(::kill(pid, 0), 0) << "the pull runs";
        no_threads.release();
        // Killed and reaped without a thread: no zombie is left.
        EXPECT_TRUE(eventually([&] { return reaped(pid); }));
      }
    }
    // The program still answers, on the same workers.
    auto list = app.call("ollama_list");
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->ok) << list->value.dump();
    EXPECT_FALSE(*replied) << "the failed task answered";
  }
  EXPECT_TRUE(app.events().empty()) << "no pull or installation ran";
}

}  // namespace
}  // namespace qm
