// The page mounts the asset drive with the real drive program, lists it at
// the mount point, and unmounts it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "tests/support/desktop_app.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// /proc/mounts writes space, tab, newline and backslash in a mount point as
// octal escapes ("\040"), so the field is decoded before it is compared.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool is_mounted(const fs::path& dir) {
  std::ifstream mounts("/proc/mounts");
  std::string device, mount_point;
  std::string rest;
  while (mounts >> device >> mount_point && std::getline(mounts, rest)) {
    if (unescape_mount_field(mount_point) == dir.string()) return true;
  }
  return false;
}

TEST(DriveControlE2E, MountListUnmountWithTheRealDriveProgram) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  tessivault::testing::FakeAssetService service("page-token");
  const std::string asset_id = service.add_file("/hello.txt", "hello drive").asset_id;
  service.add_folder("/Docs");

  TempDir tmp;
  const fs::path& root = tmp.path();
  fs::create_directories(root / "bin");
  fs::create_symlink(QM_DRIVE_BINARY, root / "bin" / "tessivault-drive");
  const fs::path mount = root / "my drive";

  DesktopApp::Options o;
  o.env = {{"QUILLMERE_TEST_EXE_DIR", (root / "bin").string()}};
  o.api_backend = service.base_url();
  auto app = DesktopApp::start(o);
  ASSERT_TRUE(app.ok()) << app.error();
  auto& a = **app;

  EXPECT_EQ(*a.invoke("drive_status"), "unmounted");
  auto mounted = a.invoke("drive_mount", {{"token", "page-token"}, {"mountPoint", mount.string()}});
  ASSERT_TRUE(mounted.ok()) << mounted.error();
  EXPECT_EQ(*mounted, nullptr);
  bool listed = tessivault::testing::wait_until([&] { return names_in(mount) == std::set<std::string>{"hello.txt", "Docs"}; });
  EXPECT_TRUE(listed) << "the mount point never listed the service's root";
  if (listed) {
    EXPECT_EQ(read_file(mount / "hello.txt"), "hello drive");
  }
  EXPECT_EQ(*a.invoke("drive_status"), "mounted");
  // The cache folder was made in the program's cache home and handed over;
  // it and the copy that the read's prefetch put there are the user's alone.
  const fs::path cache = fs::path(a.home()) / ".cache" / "com.quillmere.desktop" / "dam-cache";
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(fs::status(cache).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(tessivault::testing::wait_until([&] { return fs::exists(cache / asset_id); }));
  EXPECT_EQ(fs::status(cache / asset_id).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto unmounted = a.invoke("drive_unmount");
  ASSERT_TRUE(unmounted.ok()) << unmounted.error();
  EXPECT_EQ(*unmounted, nullptr);
  EXPECT_EQ(*a.invoke("drive_status"), "unmounted");
  // The killed drive program leaves no mount behind.
  EXPECT_TRUE(tessivault::testing::wait_until([&] { return !is_mounted(mount); }));

  if (is_mounted(mount)) (void)run_process("fusermount3", {"-u", "-z", mount.string()});
}

}  // namespace
}  // namespace qm::testing
