/*
 * Tests how the model server is started at program start-up and by the ollama_* commands, with a
 * fake ollama program inside a sandbox. Each test drives commands through TestApp and then checks
 * three things: the pid held in OllamaState under its mutex, the lines the fake writes to
 * serve.log, and whether anything accepts on the server port. Listeners the test opens itself
 * stand for servers the app does not hold. TearDown always stops the server, so a child started by
 * one test never outlives it.
 */
#include "src/model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "src/build_constants.h"
#include "src/ollama_state.h"
#include "src/testing/fake_ollama.h"
#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FakeOllama;
using testing::Sandbox;

sockaddr_in server_address() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port comes from the build constants and, like the loopback address, is stored in network
  // byte order.
  addr.sin_port = htons(static_cast<uint16_t>(build_constants().model_server_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listener on the model server's port that is not ours to hold (as a server left by
// an earlier run would be).
UniqueFd listen_on_server_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // SO_REUSEADDR lets the bind succeed while sockets from earlier tests on this port linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = server_address();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << "port " << build_constants().model_server_port << " busy";
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  return fd;
}

bool port_accepts() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = server_address();
  // Connect succeeds only while some socket listens on the port; the fake serve opens none, so
  // this tells a test's own listener apart from a held child.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// True once process `pid` has ended (reaped or a zombie).
bool ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves a zombie unreaped for the code under test; a failure here means the pid is no
  // longer our child.
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // already reaped
  // With WNOHANG and no change, info stays zeroed, so a matching si_pid means the child has
  // already exited.
  if (info.si_pid == pid) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d", pid);
  // Falls back to /proc for a pid that is still running or not our child: the entry is missing
  // once the process is gone.
  return ::access(path, F_OK) != 0;
}

class ModelServerTest : public ::testing::Test {
 protected:
  // The reply is ignored; stopping with nothing held also succeeds.
  void TearDown() override { (void)t_.call("ollama_stop"); }

  OllamaState& state() { return t_.app().state<OllamaState>(); }

  // The held child's pid, or 0.
  pid_t held() {
    // Takes the same mutex the commands use, so it never sees a half-updated child.
    std::lock_guard<std::mutex> lock(state().mu);
    return state().child ? state().child->pid() : 0;
  }

  // Starts the server through the command; the held child's pid.
  pid_t start_held() {
    ok("ollama_start");
    return held();
  }

  Json ok(const std::string& command, Json args = Json::object()) {
    auto r = t_.call(command, std::move(args));
    EXPECT_TRUE(r && r->ok) << command << ": " << (r ? r->value.dump() : "no reply");
    // Returns the text "no reply" on a missing reply, so later comparisons fail instead of
    // dereferencing nothing.
    return r ? r->value : Json("no reply");
  }

  std::string fails(const std::string& command) {
    auto r = t_.call(command);
    EXPECT_TRUE(r && !r->ok) << command << ": " << (r ? r->value.dump() : "no reply");
    // An empty string when the reply is missing or its value is not text.
    return r && r->value.is_string() ? r->value.get<std::string>() : "";
  }

  // The lines of serve.log once `n` servers have written theirs.
  std::string serve_log(size_t n) {
    std::string log;
    EXPECT_TRUE(eventually([&] {
      log = fake_.get("serve.log").value_or("");
      // Each serve writes exactly one line, so serve_log(2) waits until two newline characters are
      // present.
      return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= n;
    }));
    return log;
  }

  Sandbox box_;
  TestApp t_;
  // Declared after box_, so the sandbox already exists when the fake is built inside it.
  FakeOllama fake_{box_};
};

TEST_F(ModelServerTest, StartUpWithAServerAlreadyListeningStartsNothing) {
  UniqueFd listener = listen_on_server_port();
  // The port already answers, so start-up spawns nothing and the fake never creates serve.log.
  startup_model_server(t_.app());
  EXPECT_EQ(held(), 0);
  EXPECT_FALSE(fake_.get("serve.log").has_value());
}

TEST_F(ModelServerTest, StartUpStartsOneServeWithTheSavedModelsFolder) {
  ok("ollama_set_models_path", {{"path", "/models here"}});
  startup_model_server(t_.app());
  EXPECT_NE(held(), 0);
  // The saved folder, space included, reaches the child unchanged as the third field of the line.
  EXPECT_EQ(serve_log(1), "1|serve|/models here\n");
  EXPECT_EQ(ok("ollama_status"), "running");
}

TEST_F(ModelServerTest, StartUpWithoutTheProgramIsSilent) {
  // A program in the build tree would be found there, and the missing-program path could not be
  // reached.
  if (fs::exists(fs::path(build_constants().build_tree) / "binaries" / "ollama-x86_64-unknown-linux-gnu")) {
    GTEST_SKIP() << "an ollama program is installed in the build tree";
  }
  fs::remove(box_.bin() / "ollama");
  startup_model_server(t_.app());
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(fails("ollama_start"), "ollama binary not found \xE2\x80\x94 run sidecar/ollama/build.sh first");
  EXPECT_EQ(held(), 0);
}

TEST_F(ModelServerTest, StartUpSpawnFailureLeavesTheStateEmpty) {
  fs::remove(box_.bin() / "ollama");
  // A directory in the program's place is found, but exec fails with EACCES, error 13.
  fs::create_directories(box_.bin() / "ollama");  // found, but cannot be run
  startup_model_server(t_.app());
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(fails("ollama_start"), "failed to spawn ollama: Permission denied (os error 13)");
}

TEST_F(ModelServerTest, StatusOfAHeldRunningChild) {
  ok("ollama_start");
  EXPECT_NE(held(), 0);
  EXPECT_EQ(serve_log(1), "1|serve|<unset>\n");
  // The port does not answer, so "running" here comes from the held child and not from a probe.
  EXPECT_FALSE(port_accepts());
  EXPECT_EQ(ok("ollama_status"), "running");
  EXPECT_NE(held(), 0);
}

TEST_F(ModelServerTest, StatusOfAnEndedChildEmptiesTheState) {
  fake_.put("serve.exit", "");
  const pid_t pid = start_held();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(eventually([&] { return ended(pid); }));
  // The first status call sees the end and clears the state; the second finds nothing held, and
  // stopping with nothing held returns null.
  EXPECT_EQ(ok("ollama_status"), "stopped");
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(ok("ollama_status"), "stopped");
  EXPECT_EQ(ok("ollama_stop"), nullptr);
}

TEST_F(ModelServerTest, AServerWeDoNotHold) {
  UniqueFd listener = listen_on_server_port();
  EXPECT_EQ(ok("ollama_status"), "running");
  EXPECT_EQ(ok("ollama_stop"), nullptr);
  // Stop only ends a child the app holds, so the test's own listener keeps accepting.
  EXPECT_TRUE(port_accepts());  // not ours to stop
  EXPECT_EQ(ok("ollama_start"), nullptr);  // not probed: a second server starts
  EXPECT_NE(held(), 0);
  EXPECT_EQ(serve_log(1), "1|serve|<unset>\n");
}

TEST_F(ModelServerTest, StopTwice) {
  const pid_t pid = start_held();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(ok("ollama_stop"), nullptr);
  EXPECT_EQ(held(), 0);
  EXPECT_TRUE(eventually([&] { return ended(pid); }));
  EXPECT_EQ(ok("ollama_stop"), nullptr);
  EXPECT_EQ(ok("ollama_status"), "stopped");
}

TEST_F(ModelServerTest, StartWhileRunningStartsNothing) {
  const pid_t pid = start_held();
  ASSERT_NE(pid, 0);
  ok("ollama_start");
  EXPECT_EQ(held(), pid);
  // A single line: the second start found the held child still running and spawned nothing.
  EXPECT_EQ(serve_log(1), "1|serve|<unset>\n");
}

TEST_F(ModelServerTest, StartAfterTheHeldChildEndedStartsANewOneWithTheCurrentSetting) {
  fake_.put("serve.exit", "");
  const pid_t first = start_held();
  ASSERT_TRUE(eventually([&] { return ended(first); }));
  fake_.drop("serve.exit");
  ok("ollama_set_models_path", {{"path", ""}});
  const pid_t second = start_held();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  // An unset path is written as "<unset>", while a path set to the empty text leaves the third
  // field empty: "1|serve|\n".
  EXPECT_EQ(serve_log(2), "1|serve|<unset>\n1|serve|\n");
  EXPECT_EQ(ok("ollama_stop"), nullptr);
  EXPECT_TRUE(eventually([&] { return ended(second); }));
}

TEST_F(ModelServerTest, StopOfAnEndedChildWhoseEndWasAlreadySeen) {
  fake_.put("serve.exit", "");
  const pid_t first = start_held();
  ASSERT_TRUE(eventually([&] { return ended(first); }));
  // A start that fails after its exit test saw the end keeps the ended child.
  fs::remove(box_.bin() / "ollama");
  fs::create_directories(box_.bin() / "ollama");
  EXPECT_EQ(fails("ollama_start"), "failed to spawn ollama: Permission denied (os error 13)");
  EXPECT_EQ(held(), first);
  EXPECT_EQ(ok("ollama_stop"), nullptr);  // terminating an ended process succeeds
  EXPECT_EQ(held(), 0);
}

class CleanDataTest : public ModelServerTest {
 protected:
  // A folder with content.
  static fs::path filled(const fs::path& dir) {
    ::qm::testing::write_file(dir / "blobs" / "sha256-1", "model bytes");
    return dir;
  }
};

TEST_F(CleanDataTest, RemovesExactlyTheConfiguredFolderAfterStoppingTheServer) {
  const fs::path models = filled(box_.root() / "models");
  const fs::path home_data = filled(box_.home() / ".ollama");
  ok("ollama_set_models_path", {{"path", models.string()}});
  const pid_t pid = start_held();
  ASSERT_NE(pid, 0);
  // Clean stops the held server first, then removes only the configured folder; the home .ollama
  // and the sandbox root survive.
  EXPECT_EQ(ok("ollama_clean_data"), nullptr);
  EXPECT_EQ(held(), 0);
  EXPECT_TRUE(eventually([&] { return ended(pid); }));
  EXPECT_FALSE(fs::exists(models));
  EXPECT_TRUE(fs::exists(home_data / "blobs" / "sha256-1"));
  EXPECT_TRUE(fs::exists(box_.root()));
}

TEST_F(CleanDataTest, DefaultFolderUnderTheHomeFolder) {
  const fs::path home_data = filled(box_.home() / ".ollama");
  const fs::path profile = box_.root() / "profile";
  const fs::path profile_data = filled(profile / ".ollama");
  // With no models path set, the folder is .ollama under the home folder.
  EXPECT_EQ(ok("ollama_clean_data"), nullptr);  // USERPROFILE unset: HOME
  EXPECT_FALSE(fs::exists(home_data));
  EXPECT_TRUE(fs::exists(box_.home()));
  filled(home_data);
  box_.env().set("USERPROFILE", profile.string());  // USERPROFILE first
  EXPECT_EQ(ok("ollama_clean_data"), nullptr);
  EXPECT_FALSE(fs::exists(profile_data));
  EXPECT_TRUE(fs::exists(home_data));
  // Cleaning a folder that no longer exists still succeeds.
  EXPECT_EQ(ok("ollama_clean_data"), nullptr);  // nothing there any more
}

TEST_F(CleanDataTest, LinksAreRemovedNotFollowed) {
  const fs::path target = filled(box_.root() / "elsewhere");
  fs::create_directory_symlink(target, box_.home() / ".ollama");
  EXPECT_EQ(ok("ollama_clean_data"), nullptr);
  // symlink_status checks the link itself, so the link is gone while its target keeps its content.
  EXPECT_FALSE(fs::exists(fs::symlink_status(box_.home() / ".ollama")));
  EXPECT_TRUE(fs::exists(target / "blobs" / "sha256-1"));
}

TEST_F(CleanDataTest, AFileInPlaceOfTheFolderIsNotDeleted) {
  ::qm::testing::write_file(box_.root() / "models-file", "x");
  ok("ollama_set_models_path", {{"path", (box_.root() / "models-file").string()}});
  // A file in the folder's place is refused with ENOTDIR, error 20, and left in place.
  EXPECT_EQ(fails("ollama_clean_data"), "Delete failed: Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(box_.root() / "models-file"));
}

TEST_F(CleanDataTest, WithoutAHomeFolderTheServerIsStillStopped) {
  const pid_t pid = start_held();
  ASSERT_NE(pid, 0);
  box_.env().unset("HOME");
  box_.env().unset("USERPROFILE");
  // The server is stopped before the home lookup fails.
  EXPECT_EQ(fails("ollama_clean_data"), "Cannot determine home directory");
  EXPECT_EQ(held(), 0);
  EXPECT_TRUE(eventually([&] { return ended(pid); }));
  box_.env().set("HOME", "");  // an empty value names no folder either
  EXPECT_EQ(fails("ollama_clean_data"), "Cannot determine home directory");
}

}  // namespace
}  // namespace qm
