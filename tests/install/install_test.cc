// The programs as `cmake --install` lays them out: both side by side in bin/,
// where the desktop program finds the drive program, and the Debian package
// that `cpack` makes of them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using tessivault::testing::FakeAssetService;
using tessivault::testing::wait_until;

class InstallTest : public ::testing::Test {
 protected:
  // Mounts go before the folder that holds them is removed.
  void TearDown() override {
    for (const fs::path& m : mounts_) (void)run_process("fusermount3", {"-u", "-z", m.string()});
  }

  // Installs this build folder into `prefix` as a user would.
  void Install(const fs::path& prefix) {
    auto r = run_process(QM_CMAKE, {"--install", QM_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->status.success()) << r->out << r->err;
  }

  // Makes the Debian package of this build folder with cpack, as the README
  // says; the package files it made.
  std::vector<fs::path> Package() {
    auto r = run_process(QM_CPACK, {"--config", std::string(QM_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                                    root_.string()});
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return {};
    EXPECT_TRUE(r->status.success()) << r->out << r->err;
    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().extension() == ".deb") debs.push_back(e.path());
    }
    EXPECT_EQ(debs.size(), 1u) << r->out;
    return debs;
  }

  TempDir dir_;
  const fs::path root_ = dir_.path();
  std::vector<fs::path> mounts_;
};

// Every file under `dir`, relative to it.
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// The executables of the running children of `parent` named `name`.
std::set<fs::path> child_programs(pid_t parent, const std::string& name) {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) != 0) continue;
      if (std::stoi(line.substr(5)) == parent) {
        std::error_code ec;
        fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && exe.filename() == name) out.insert(exe);
      }
      break;
    }
  }
  return out;
}

// What goes beside the programs: manual pages, the menu entry with its icons,
// and the package's copyright file and changelog.
const std::set<std::string> kShareFiles = {
    "share/man/man1/quillmere.1.gz",
    "share/man/man1/tessivault-drive.1.gz",
    "share/applications/quillmere.desktop",
    "share/icons/hicolor/32x32/apps/quillmere.png",
    "share/icons/hicolor/128x128/apps/quillmere.png",
    "share/icons/hicolor/256x256/apps/quillmere.png",
    "share/doc/quillmere/copyright",
    "share/doc/quillmere/changelog.gz",
};

TEST_F(InstallTest, BothProgramsSideBySideInBinBesideTheirDesktopFiles) {
  const fs::path prefix = root_ / "usr";
  Install(prefix);
  std::set<std::string> want{"bin/quillmere", "bin/tessivault-drive"};
  want.insert(kShareFiles.begin(), kShareFiles.end());
  EXPECT_EQ(files_under(prefix), want);
  for (const char* name : {"quillmere", "tessivault-drive"}) {
    SCOPED_TRACE(name);
    const fs::path p = prefix / "bin" / name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    EXPECT_EQ(::access(p.c_str(), X_OK), 0);
    // Every library it links is found without the build folder.
    auto ldd = run_process("ldd", {p.string()});
    ASSERT_TRUE(ldd.ok()) << ldd.error();
    EXPECT_TRUE(ldd->status.success()) << ldd->err;
    EXPECT_EQ(ldd->out.find("not found"), std::string::npos) << ldd->out;
  }
}

// The shipped program's page lives at the real web origin, which a test
// cannot serve; its test variant is the same program with loopback addresses.
// Placed in the installed bin/ and run from there, it finds the drive program
// through the same lookup (the folder of its own executable) and mounts the
// drive with the installed program.
TEST_F(InstallTest, TheDesktopProgramInBinMountsWithTheInstalledDriveProgram) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  const fs::path prefix = root_ / "usr";
  Install(prefix);
  const fs::path bin = prefix / "bin";
  fs::copy_file(QM_TEST_APP_BINARY, bin / "quillmere-test");

  FakeAssetService service("page-token");
  service.add_file("/hello.txt", "hello drive");
  const fs::path mount = root_ / "drive";
  mounts_.push_back(mount);

  DesktopApp::Options o;
  o.program = (bin / "quillmere-test").string();
  o.api_backend = service.base_url();
  o.home = (root_ / "home").string();
  fs::create_directories(o.home);
  auto app = DesktopApp::start(o);
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;

  auto mounted = a.invoke("drive_mount", {{"token", "page-token"}, {"mountPoint", mount.string()}});
  ASSERT_TRUE(mounted.ok()) << mounted.error();
  EXPECT_TRUE(wait_until([&] { return fs::exists(mount / "hello.txt"); })) << "the mount never listed the service";
  EXPECT_EQ(child_programs(a.process().pid(), "tessivault-drive"), std::set<fs::path>{bin / "tessivault-drive"});
  EXPECT_EQ(*a.invoke("drive_status"), "mounted");
  auto unmounted = a.invoke("drive_unmount");
  ASSERT_TRUE(unmounted.ok()) << unmounted.error();
}

TEST_F(InstallTest, PackageHoldsBothProgramsAndDependsOnTheLinkedLibraries) {
  std::vector<fs::path> debs;
  ASSERT_NO_FATAL_FAILURE(debs = Package());

  auto contents = run_process("dpkg-deb", {"--contents", debs[0].string()});
  ASSERT_TRUE(contents.ok() && contents->status.success());
  for (const char* path : {"./usr/bin/quillmere\n", "./usr/bin/tessivault-drive\n"}) {
    EXPECT_NE(contents->out.find(path), std::string::npos) << contents->out;
  }

  auto depends = run_process("dpkg-deb", {"--field", debs[0].string(), "Depends"});
  ASSERT_TRUE(depends.ok() && depends->status.success());
  const std::string d = ", " + depends->out;
  // Libraries both programs link, found by dpkg-shlibdeps, and fusermount3.
  for (const char* package : {"libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libfuse3-3",
                              "libsodium23", "libcurl4", "libarchive13", "fuse3"}) {
    EXPECT_NE(d.find(std::string(", ") + package), std::string::npos) << package << " in " << depends->out;
  }
}

// Runs a checking tool the test packages install; a missing one fails the
// test with what to install.
ProcessOutput run_checker(const std::string& program, const std::vector<std::string>& args) {
  auto r = run_process(program, args);
  EXPECT_TRUE(r.ok()) << program << ": " << r.error() << " (scripts/install-deps --tests installs it)";
  return r.ok() ? std::move(*r) : ProcessOutput{};
}

// Width and height of a PNG file, from its header.
std::pair<uint32_t, uint32_t> png_size(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  unsigned char h[24] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  if (std::string(reinterpret_cast<char*>(h) + 1, 3) != "PNG") return {0, 0};
  auto be = [&](int at) {
    return uint32_t{h[at]} << 24 | uint32_t{h[at + 1]} << 16 | uint32_t{h[at + 2]} << 8 | uint32_t{h[at + 3]};
  };
  return {be(16), be(20)};
}

// The package as a Debian maintainer would take it: lintian (pedantic, every
// tag shown) reports no error and no warning; the menu entry is valid and its
// icons have their sizes; both manual pages are there, compressed; and the
// programs carry Debian's hardening.
TEST_F(InstallTest, PackageIsLintianCleanWithMenuEntryManualPagesAndHardening) {
  std::vector<fs::path> debs;
  ASSERT_NO_FATAL_FAILURE(debs = Package());
  const std::string deb = debs[0].string();

  ProcessOutput lint = run_checker("lintian", {"-EvIL", "+pedantic", deb});
  EXPECT_TRUE(lint.status.success()) << lint.out << lint.err;
  std::istringstream lines(lint.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
  }

  const fs::path tree = root_ / "tree";
  auto x = run_process("dpkg-deb", {"-x", deb, tree.string()});
  ASSERT_TRUE(x.ok() && x->status.success());

  ProcessOutput entry = run_checker("desktop-file-validate", {(tree / "usr/share/applications/quillmere.desktop").string()});
  EXPECT_TRUE(entry.status.success() && entry.out.empty() && entry.err.empty()) << entry.out << entry.err;

  for (uint32_t size : {32u, 128u, 256u}) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(png_size(tree / "usr/share/icons/hicolor" / dir / "apps/quillmere.png"), std::make_pair(size, size))
        << dir;
  }

  for (const char* page : {"quillmere", "tessivault-drive"}) {
    SCOPED_TRACE(page);
    auto text = run_process("gzip", {"-dc", (tree / "usr/share/man/man1" / (std::string(page) + ".1.gz")).string()});
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(text->status.success()) << text->err;
    EXPECT_EQ(text->out.rfind(".TH ", 0), 0u) << text->out.substr(0, 80);
  }

#ifdef QM_HARDENED
  for (const char* program : {"quillmere", "tessivault-drive"}) {
    ProcessOutput h = run_checker("hardening-check", {(tree / "usr/bin" / program).string()});
    for (const char* feature : {"Position Independent Executable: yes", "Stack protected: yes",
                                "Fortify Source functions: yes", "Read-only relocations: yes",
                                "Immediate binding: yes"}) {
      EXPECT_NE(h.out.find(feature), std::string::npos) << program << ": " << feature << "\n" << h.out;
    }
  }
#endif
}

}  // namespace
}  // namespace qm::testing
