/*
 * Drives the GPU commands through TestApp inside a Sandbox. detect_gpu runs against an nvidia-smi
 * script on a private PATH, and ollama_gpu_libs_installed against folders created under the
 * sandbox's bin folder. The tests also cover the early failures and progress events of
 * ollama_install_gpu_libs, and the helpers file_size_mb and gpu_archive_url. SetUp points TMPDIR
 * into the sandbox, and use_only_test_path hides every other program from resolution.
 * fake_nvidia_smi writes its script once and keeps the output and exit code in side files, so one
 * TestApp serves many cases.
 */
#include "src/gpu.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/build_constants.h"
#include "src/testing/sandbox.h"
#include "src/testing/test_app.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box_.root() / "tmp");
    fs::create_directories(box_.root() / "path");
    // Anything the code writes to the temporary folder stays inside the sandbox.
    box_.env().set("TMPDIR", (box_.root() / "tmp").string());
  }

  // Only the test's own folder is searched for programs.
  void use_only_test_path() { box_.env().set("PATH", (box_.root() / "path").string()); }

  // A stand-in `nvidia-smi` that prints `output` and exits with `code` when
  // given exactly the two query arguments (and exits 3 otherwise). The
  // script itself is written once; later calls only change what it reads.
  void fake_nvidia_smi(const std::string& output, int code) {
    // The script reads these two files on every run, so rewriting them changes the next answer
    // without touching the script.
    const fs::path out = box_.root() / "smi-output", rc = box_.root() / "smi-code";
    ::qm::testing::write_file(out, output);
    ::qm::testing::write_file(rc, std::to_string(code));
    const fs::path script = box_.root() / "path" / "nvidia-smi";
    // Returning early leaves the script as it is between cases; only the two data files differ.
    if (fs::exists(script)) return;
    ::qm::testing::write_file(script,
                                 "#!/bin/sh\n"
                                 "[ \"$#\" = 2 ] && [ \"$1\" = --query-gpu=name,driver_version ] && "
                                 "[ \"$2\" = --format=csv,noheader ] || exit 3\n"
                                 "/bin/cat '" + out.string() + "'\n"
                                 "exit $(/bin/cat '" + rc.string() + "')\n");
    ::chmod(script.c_str(), 0755);
  }

  // Writes an empty program named ollama through the sandbox; before this call ollama cannot be
  // resolved.
  void place_ollama() { box_.write_program("ollama", ""); }

  testing::Sandbox box_;
};

TEST_F(GpuTest, DetectGpuReadsTheWholeOutputSplitAtItsFirstComma) {
  struct Case {
    const char* what;
    std::string output;
    int code;
    Json expected;
  };
  // Output is split only at its first comma, so with two lines the driver keeps the whole second
  // line inside its text. No comma, empty output, or a non-zero exit each give null, even when a
  // good line was printed.
  const Case cases[] = {
      {"one GPU", "NVIDIA GeForce RTX 4090, 551.86\n", 0,
       Json::parse(R"({"name":"NVIDIA GeForce RTX 4090","driver":"551.86"})")},
      {"two GPUs: driver holds the rest", "NVIDIA A100, 535.1\nNVIDIA T4, 535.1\n", 0,
       Json::parse(R"({"name":"NVIDIA A100","driver":"535.1\nNVIDIA T4, 535.1"})")},
      {"Unicode white space and CRLF trimmed", "\xC2\xA0 Tesla V100 ,\t 470.2\r\n", 0,
       Json::parse(R"({"name":"Tesla V100","driver":"470.2"})")},
      {"invalid bytes replaced", "GPU\xFF, 1\n", 0,
       Json::parse("{\"name\":\"GPU\xEF\xBF\xBD\",\"driver\":\"1\"}")},
      {"no comma", "NVIDIA GeForce RTX 4090\n", 0, Json(nullptr)},
      {"empty output", "", 0, Json(nullptr)},
      {"exit 1 with a good line", "NVIDIA GeForce RTX 4090, 551.86\n", 1, Json(nullptr)},
  };
  // Only the sandbox's path folder is searched, so the script written below is the program that
  // runs.
  use_only_test_path();
  TestApp app;
  for (const Case& c : cases) {
    // One app serves every case; each case only rewrites the output and exit-code files.
    fake_nvidia_smi(c.output, c.code);
    auto reply = app.call("detect_gpu");
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_TRUE(reply->ok) << c.what;
    EXPECT_EQ(reply->value.dump(), c.expected.dump()) << c.what;
  }
}

TEST_F(GpuTest, DetectGpuWithoutTheProgramIsNull) {
  // With PATH limited to an empty folder the program cannot start, yet the command still succeeds
  // and answers null.
  use_only_test_path();
  TestApp app;
  auto reply = app.call("detect_gpu");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok);
  EXPECT_TRUE(reply->value.is_null());
}

TEST_F(GpuTest, LibrariesInstalledWhenEitherCudaFolderExists) {
  TestApp app;
  auto installed = [&] {
    auto reply = app.call("ollama_gpu_libs_installed");
    EXPECT_TRUE(reply.has_value() && reply->ok);
    return reply ? reply->value : Json();
  };
  // The folders checked sit at lib/ollama under the sandbox's bin folder.
  const fs::path libs = box_.bin() / "lib" / "ollama";

  EXPECT_EQ(installed(), Json(false)) << "ollama cannot be resolved";
  place_ollama();
  EXPECT_EQ(installed(), Json(false)) << "no GPU-library folder";
  fs::create_directories(libs / "cuda_v11");
  // cuda_v11 does not count, while cuda_v12 and cuda_v13 each count on their own.
  EXPECT_EQ(installed(), Json(false)) << "another CUDA version";
  fs::create_directories(libs / "cuda_v13");
  EXPECT_EQ(installed(), Json(true)) << "only cuda_v13";
  fs::remove_all(libs / "cuda_v13");
  std::ofstream(libs / "cuda_v12") << "x";
  // Any existing entry named cuda_v12 counts, even a plain file.
  EXPECT_EQ(installed(), Json(true)) << "cuda_v12 as a plain file";
  fs::remove(libs / "cuda_v12");
  // A link to a missing target is not seen as existing, so the answer goes back to false.
  fs::create_symlink(box_.root() / "nowhere", libs / "cuda_v12");
  EXPECT_EQ(installed(), Json(false)) << "a dangling link counts as absent";
}

TEST_F(GpuTest, InstallWithoutOllamaAnswersTheResolverTextAndSendsNothing) {
  TestApp app;
  auto reply = app.call("ollama_install_gpu_libs");
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  // The error is the resolver's text as it stands, and no progress event is sent.
  EXPECT_EQ(reply->value, Json("ollama binary not found \xE2\x80\x94 run sidecar/ollama/build.sh first"));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(GpuTest, InstallWhenCurlCannotStartEndsWithItsError) {
  place_ollama();
  // ollama resolves, but PATH holds no curl, so the command answers null at once and reports the
  // failure only through events.
  use_only_test_path();
  TestApp app;
  auto reply = app.call("ollama_install_gpu_libs");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok);
  EXPECT_TRUE(reply->value.is_null());
  // Events arrive asynchronously. The test waits until two have arrived, then requires exactly
  // two.
  ASSERT_TRUE(app.wait_for_events([](const auto& ev) { return ev.size() >= 2; }));
  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "ollama_gpu_progress");
  // Both events carry the fixed total of 2000 MB, and the second puts the OS error's display text
  // after "error:" in the status.
  EXPECT_EQ(events[0].payload.dump(), R"({"status":"downloading","downloaded_mb":0,"total_mb":2000})");
  EXPECT_EQ(events[1].payload.dump(),
            R"J({"status":"error:No such file or directory (os error 2)","downloaded_mb":0,"total_mb":2000})J");
}

TEST_F(GpuTest, FileSizeInWholeMegabytesRoundedDownNeverClamped) {
  const fs::path f = box_.root() / "tmp" / "size";
  EXPECT_EQ(file_size_mb(f), 0u) << "missing file";
  const struct {
    off_t bytes;
    uint64_t mb;
  } cases[] = {{0, 0}, {999'999, 0}, {1'000'000, 1}, {1'999'999, 1}, {2'000'000, 2}, {2'001'000'000, 2001}};
  std::ofstream(f).close();
  for (const auto& c : cases) {
    // Each case resizes the same file in place.
    ASSERT_EQ(::truncate(f.c_str(), c.bytes), 0);  // sparse: no real disk space
    EXPECT_EQ(file_size_mb(f), c.mb) << c.bytes;
  }
}

TEST(GpuRecordsTest, ArchiveUrlIsTheReleaseHostAndTheFixedPath) {
  // The URL is the build's release host followed by a fixed release path, so only the host varies
  // with the build.
  EXPECT_EQ(gpu_archive_url(), std::string(build_constants().release_host) +
                                   "/ollama/ollama/releases/download/v0.21.0/ollama-linux-amd64.tgz");
}

}  // namespace
}  // namespace qm
