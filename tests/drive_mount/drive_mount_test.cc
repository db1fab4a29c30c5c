// The drive mounted for real in sidecar mode against the fake asset service:
// ordinary system calls and tools list, read and copy it, and new files
// written there are uploaded when closed.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/fuse_mount.h"
#include "tests/drive_mount/drive_process.h"
#include "tests/drive_mount/test_data.h"

namespace tessivault::testing {
namespace {

// One gibibyte in bytes, kept as int64_t so quota products such as 10 * kGiB do not overflow int.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// list_folder's result as a set, so comparisons ignore order; duplicates collapse here, which is
// why the double-save test counts names with list_folder directly.
std::set<std::string> names(const std::string& dir) {
  auto names = list_folder(dir);
  return {names.begin(), names.end()};
}

// Each test starts from the same store: /Photos with a large cat.jpg and an empty Sub folder,
// readme.txt at the root, and All Assets holding a second cat.jpg whose bytes differ.
class DriveMountTest : public ::testing::Test {
 protected:
  DriveMountTest() {
    service_.add_folder("/Photos");
    service_.add_folder("/All Assets");
    // The size is not a multiple of 4096, so the last read of the file is a partial one; the mtime
    // is what stat must report.
    cat_ = service_.add_file("/Photos/cat.jpg", pattern(3 * 1024 * 1024 + 17, 1), 1700000000);
    readme_ = service_.add_file("/readme.txt", "read me\n", 1600000000);
    service_.add_file("/All Assets/cat.jpg", pattern(10, 2));
    Entry sub;
    sub.name = "Sub";
    sub.is_dir = true;
    service_.add_entry("/Photos", sub);
    // Sub's listing is an empty JSON array, so it lists as empty and gives the
    // create-one-folder-deeper case a real folder to try.
    service_.set_listing_reply("/Photos/Sub", 200, "[]");
  }

  // Starts the drive in sidecar mode with `extra` flags and waits for the mount.
  std::unique_ptr<DriveProcess> start(std::vector<std::string> extra = {}, const std::string& mount = "") {
    // An explicit mount is used only as the folder to wait on and is never passed as --mount, so
    // the drive has to choose that folder by itself; the default-mount-point test relies on this.
    std::string mount_point = mount.empty() ? mnt_ : mount;
    std::vector<std::string> args{"--token", service_.token(), "--api-url", service_.base_url()};
    if (mount.empty()) args.insert(args.end(), {"--mount", mnt_});
    args.insert(args.end(), extra.begin(), extra.end());
    auto drive = std::make_unique<DriveProcess>(args, home_.path(), mount_point);
    // This helper returns a value, so it cannot use ASSERT; a failed mount is reported with the
    // drive's stderr, and the test goes on with the returned process.
    EXPECT_TRUE(drive->wait_mounted()) << drive->err();
    return drive;
  }

  FakeAssetService service_;
  TempDir home_;
  // The mount point sits under home_, so it goes away with the test's home.
  std::string mnt_ = home_.sub("mnt/drive");
  Entry cat_, readme_;
};

TEST_F(DriveMountTest, ListsAndStatsTheAssetStore) {
  auto drive = start();
  // The line is in the pipe before the mount is up; its reader may lag.
  EXPECT_TRUE(wait_until([&] { return drive->out() == "tessivault-drive: mounting at " + mnt_ + "\n"; }))
      << drive->out();

  // Files show as mode 0644 with one link and the listed size and mtime, folders as 0755, and
  // lookups are case-sensitive, so CAT.jpg gives ENOENT.
  struct stat st {};
  ASSERT_EQ(stat((mnt_ + "/Photos/cat.jpg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, cat_.size);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(stat((mnt_ + "/Photos").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(mnt_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(stat((mnt_ + "/Photos/CAT.jpg").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  // list_folder returns . and .. as well, so they belong in every expected set; the name All
  // Assets keeps its space.
  EXPECT_EQ(names(mnt_), (std::set<std::string>{".", "..", "Photos", "All Assets", "readme.txt"}));
  EXPECT_EQ(names(mnt_ + "/Photos"), (std::set<std::string>{".", "..", "cat.jpg", "Sub"}));

  // `ls -l` of the folder, as a user would list it.
  auto ls = qm::run_process("ls", {"-l", mnt_ + "/Photos"});
  ASSERT_TRUE(ls.ok());
  EXPECT_TRUE(ls->status.success()) << ls->err;
  // ls -l prints the size followed by a space ahead of the date, and drwxr-xr-x is Sub's line.
  EXPECT_NE(ls->out.find(std::to_string(cat_.size) + " "), std::string::npos) << ls->out;
  EXPECT_NE(ls->out.find("drwxr-xr-x"), std::string::npos) << ls->out;
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(DriveMountTest, WholeAndPartialReadsMatchByteForByte) {
  auto drive = start();
  std::string expected = *service_.blob(cat_.asset_id);
  EXPECT_EQ(read_whole(mnt_ + "/Photos/cat.jpg"), expected);
  EXPECT_EQ(read_whole(mnt_ + "/readme.txt"), "read me\n");

  int fd = open((mnt_ + "/Photos/cat.jpg").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Span {
    off_t ofst;
    size_t len;
  } spans[] = {{0, 1}, {4095, 2}, {1000000, 200000}, {static_cast<off_t>(expected.size()) - 5, 100}};
  for (const auto& s : spans) {
    std::string buf(s.len, '\0');
    ssize_t n = pread(fd, buf.data(), buf.size(), s.ofst);
    // want = min(len, size - ofst); for the last span, which starts 5 bytes before the end and
    // asks for 100, pread must return exactly 5.
    size_t want = std::min(s.len, expected.size() - static_cast<size_t>(s.ofst));
    ASSERT_EQ(n, static_cast<ssize_t>(want)) << s.ofst;
    EXPECT_EQ(buf.substr(0, want), expected.substr(static_cast<size_t>(s.ofst), want)) << s.ofst;
  }
  char c;
  // A read starting exactly at the file size is end of file and must return 0, not an error.
  EXPECT_EQ(pread(fd, &c, 1, static_cast<off_t>(expected.size())), 0);
  close(fd);

  // Without --cache-dir every byte came by range.
  for (const auto& r : service_.requests_to("/blob/" + cat_.asset_id)) {
    // rfind with position 0 checks that the Range header begins with "bytes="; no blob request may
    // carry an Authorization header.
    EXPECT_EQ(r.header("Range").rfind("bytes=", 0), 0u);
    EXPECT_FALSE(r.has_header("Authorization"));
  }

  // A copy with an ordinary tool.
  auto cp = qm::run_process("cp", {mnt_ + "/Photos/cat.jpg", home_.sub("copy.jpg")});
  ASSERT_TRUE(cp.ok());
  EXPECT_TRUE(cp->status.success()) << cp->err;
  // cp reads with its own request sizes, and its copy must still equal the blob.
  EXPECT_EQ(read_whole(home_.sub("copy.jpg")), expected);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

// With --cache-dir set, opening the file and reading its first 16 bytes starts a whole download of
// it into the cache folder.
TEST_F(DriveMountTest, OpeningAFilePrefetchesItIntoTheCacheDir) {
  std::string cache = home_.sub("cache/dam-cache");
  auto drive = start({"--cache-dir", cache});
  // start returns once the mount is up, and the cache folder must already exist by then.
  EXPECT_TRUE(std::filesystem::is_directory(cache));  // made at start
  std::string expected = *service_.blob(cat_.asset_id);
  {
    std::ifstream in(mnt_ + "/Photos/cat.jpg", std::ios::binary);
    char head[16];
    in.read(head, sizeof head);
    EXPECT_EQ(std::string(head, sizeof head), expected.substr(0, 16));
  }
  // The copy arrives in the background, so the test polls until it holds the whole blob.
  ASSERT_TRUE(wait_until([&] { return read_whole(cache + "/" + cat_.asset_id) == expected; }));
  // Nothing is left over, and the folder and the copy are the user's alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache), {}), 1);
  EXPECT_EQ(std::filesystem::status(cache).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(cache + "/" + cat_.asset_id).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Later reads are served from the copy.
  service_.clear_requests();
  EXPECT_EQ(read_whole(mnt_ + "/Photos/cat.jpg"), expected);
  EXPECT_TRUE(service_.requests_to("/blob/" + cat_.asset_id).empty());
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

// An empty --cache-dir value turns the cache off: both reads go by Range, and the file is never
// downloaded whole.
TEST_F(DriveMountTest, EmptyCacheDirMeansNoCache) {
  auto drive = start({"--cache-dir", ""});
  EXPECT_EQ(read_whole(mnt_ + "/readme.txt"), "read me\n");
  EXPECT_EQ(read_whole(mnt_ + "/readme.txt"), "read me\n");
  auto gets = service_.requests_to("/blob/" + readme_.asset_id);
  EXPECT_FALSE(gets.empty());
  for (const auto& r : gets) EXPECT_TRUE(r.has_header("Range"));  // never a whole-file download
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(DriveMountTest, NewFilesAreUploadedWhenClosed) {
  auto drive = start();
  struct Case {
    std::string path, dir, name;
    std::string data;
  } cases[] = {
      {"/new-root.txt", "/", "new-root.txt", "at the root\n"},
      {"/Photos/new.bin", "/Photos", "new.bin", pattern(300000, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The temporary stream is closed at the end of this statement, and that close is what starts
    // the upload.
    std::ofstream(mnt_ + c.path, std::ios::binary) << c.data;  // written and closed
  }
  // Uploads run after close returns, so the count is polled instead of checked at once.
  ASSERT_TRUE(wait_until([&] { return service_.uploads().size() == 2; })) << drive->err();
  auto uploads = service_.uploads();
  for (const auto& c : cases) {
    auto it = std::find_if(uploads.begin(), uploads.end(), [&](const auto& u) { return u.filename == c.name; });
    ASSERT_NE(it, uploads.end()) << c.name;
    EXPECT_EQ(it->dir, c.dir);
    EXPECT_EQ(it->data, c.data);
  }
  // The uploaded file is listed (its folder's listing was dropped) and reads back.
  ASSERT_TRUE(wait_until([&] { return names(mnt_ + "/Photos").count("new.bin") == 1; }));
  EXPECT_EQ(read_whole(mnt_ + "/Photos/new.bin"), cases[1].data);
  // The drive also reports each finished upload on stderr, with the file name.
  ASSERT_TRUE(wait_until([&] { return drive->err().find("tessivault-drive: uploaded new.bin\n") != std::string::npos; }));

  // A copy made with an ordinary tool arrives too.
  std::string local = home_.sub("local.bin");
  std::ofstream(local, std::ios::binary) << pattern(200000, 4);
  auto cp = qm::run_process("cp", {local, mnt_ + "/Photos/copied.bin"});
  ASSERT_TRUE(cp.ok());
  EXPECT_TRUE(cp->status.success()) << cp->err;
  // cp creates, writes and closes the file like the stream did, so a third upload follows and sits
  // at index 2 behind the first two.
  ASSERT_TRUE(wait_until([&] { return service_.uploads().size() == 3; }));
  EXPECT_EQ(service_.uploads()[2].filename, "copied.bin");
  EXPECT_EQ(service_.uploads()[2].dir, "/Photos");
  EXPECT_EQ(service_.uploads()[2].data, pattern(200000, 4));

  // An empty new file is not uploaded.
  { std::ofstream(mnt_ + "/Photos/empty.txt"); }
  // If the empty file had been uploaded, the fourth upload would be empty.txt; waiting for
  // after.txt as the fourth shows it was skipped.
  std::ofstream(mnt_ + "/Photos/after.txt") << "after";
  ASSERT_TRUE(wait_until([&] { return service_.uploads().size() == 4; }));
  EXPECT_EQ(service_.uploads()[3].filename, "after.txt");
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(DriveMountTest, NothingExistingCanBeChangedAndNoDeeperFileMade) {
  auto drive = start();
  struct Case {
    std::string what;
    std::function<int()> op;
    int err;
  } cases[] = {
      {"create one folder deeper", [&] { return open((mnt_ + "/Photos/Sub/x.txt").c_str(), O_CREAT | O_WRONLY, 0644); },
       EPERM},
      {"unlink", [&] { return unlink((mnt_ + "/Photos/cat.jpg").c_str()); }, ENOSYS},
      {"rmdir", [&] { return rmdir((mnt_ + "/Photos/Sub").c_str()); }, ENOSYS},
      {"rename", [&] { return rename((mnt_ + "/readme.txt").c_str(), (mnt_ + "/other.txt").c_str()); }, ENOSYS},
      {"mkdir", [&] { return mkdir((mnt_ + "/NewFolder").c_str(), 0755); }, ENOSYS},
      {"chmod", [&] { return chmod((mnt_ + "/readme.txt").c_str(), 0600); }, ENOSYS},
      {"chown", [&] { return chown((mnt_ + "/readme.txt").c_str(), 1, 1); }, ENOSYS},
      {"set times", [&] { return utimensat(AT_FDCWD, (mnt_ + "/readme.txt").c_str(), nullptr, 0); }, ENOSYS},
      // The kernel answers EPERM where the file system has no link.
      {"link", [&] { return link((mnt_ + "/readme.txt").c_str(), (mnt_ + "/linked.txt").c_str()); }, EPERM},
      {"symlink", [&] { return symlink("readme.txt", (mnt_ + "/sym.txt").c_str()); }, ENOSYS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // errno is reset before each call so that a value left over from an earlier case cannot
    // satisfy the check.
    errno = 0;
    EXPECT_EQ(c.op(), -1);
    EXPECT_EQ(errno, c.err);
  }
  // An existing file opens for writing, but its first write fails; a sync
  // and the close have nothing to do and succeed.
  int fd = open((mnt_ + "/readme.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(fsync(fd), 0);
  EXPECT_EQ(close(fd), 0);
  // After the refused write, the file is still readable and unchanged.
  EXPECT_EQ(access((mnt_ + "/readme.txt").c_str(), R_OK), 0);
  EXPECT_EQ(read_whole(mnt_ + "/readme.txt"), "read me\n");

  // The ordinary tools fail too.
  for (auto args : std::vector<std::vector<std::string>>{{"rm", mnt_ + "/readme.txt"},
                                                          {"mv", mnt_ + "/readme.txt", mnt_ + "/Photos/"},
                                                          {"mkdir", mnt_ + "/Made"}}) {
    // args[0] is the tool, and the rest of the vector are its arguments.
    auto r = qm::run_process(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->status.success()) << args[0];
  }
  // None of the refused operations, including the write to readme.txt, produced an upload.
  EXPECT_TRUE(service_.uploads().empty());
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(DriveMountTest, DfShowsTheQuota) {
  // 10 GiB total with 4 GiB used must show in df as a size of 10 GiB and 6 GiB available.
  service_.set_quota({10 * kGiB, 4 * kGiB});
  auto drive = start();
  auto df = qm::run_process("df", {"-B1", "--output=size,avail,fstype,source", mnt_});
  ASSERT_TRUE(df.ok());
  ASSERT_TRUE(df->status.success()) << df->err;
  // This skips df's header line; the fields follow the --output order size, avail, fstype, source,
  // in bytes because of -B1.
  std::string line = df->out.substr(df->out.find('\n') + 1);
  std::istringstream fields(line);
  int64_t size = 0, avail = 0;
  std::string fstype, source;
  fields >> size >> avail >> fstype >> source;
  EXPECT_EQ(size, 10 * kGiB);
  EXPECT_EQ(avail, 6 * kGiB);
  EXPECT_EQ(fstype, "fuse.tessivault");
  EXPECT_EQ(source, "Tessivault");

  // The quota is fetched again on each call, so this change takes effect at once; {0, 0} makes the
  // drive report a 100 GiB total with all of it free.
  service_.set_quota({0, 0});  // asked on every call: now the 100 GiB default
  struct statvfs sv {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &sv), 0);
  // Total bytes are the block count times the fragment size.
  EXPECT_EQ(static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize), 100 * kGiB);
  EXPECT_EQ(sv.f_bavail, sv.f_blocks);
  EXPECT_EQ(sv.f_namemax, 255u);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

// A normal unmount exits 0, leaves no FUSE mount behind, and keeps the folder itself.
TEST_F(DriveMountTest, UnmountEndsTheProgramCleanly) {
  auto drive = start();
  EXPECT_EQ(drive->unmount_and_wait(), 0);
  EXPECT_FALSE(is_fuse_mounted(mnt_));
  EXPECT_TRUE(std::filesystem::is_directory(mnt_));
}

TEST_F(DriveMountTest, AnEndingSignalUnmountsAndEndsTheProgramCleanly) {
  // Each signal gets a fresh drive on the same folder, so the mount has to be gone after each one
  // before the next start.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto drive = start();
    // Busy first, so the signal finds the drive after requests, not before.
    EXPECT_EQ(read_whole(mnt_ + "/readme.txt"), "read me\n");
    drive->signal(sig);
    EXPECT_EQ(drive->wait_exit(), 0);
    EXPECT_FALSE(is_fuse_mounted(mnt_));
  }
}

// After a kill, the mount is taken down on the drive's behalf; a second drive must then be able to
// mount the same folder and serve from it.
TEST_F(DriveMountTest, AKilledDriveLeavesNoDeadMountBehind) {
  auto first = start();
  first->kill();
  // Unmounted on its behalf: the folder answers again (a dead mount would
  // answer "Transport endpoint is not connected" for good).
  struct stat st {};
  ASSERT_TRUE(wait_until([&] { return stat(mnt_.c_str(), &st) == 0 && !is_fuse_mounted(mnt_); }));
  auto second = start();
  EXPECT_EQ(read_whole(mnt_ + "/readme.txt"), "read me\n");
  EXPECT_EQ(second->unmount_and_wait(), 0);
}

// def is given to start only as the folder to wait on, with no --mount, so TessivaultDrive under
// the home must be the drive's own default.
TEST_F(DriveMountTest, WithoutMountTheDefaultMountPointIsUsed) {
  std::string def = home_.sub("TessivaultDrive");
  auto drive = start({}, def);
  EXPECT_TRUE(wait_until([&] { return drive->out() == "tessivault-drive: mounting at " + def + "\n"; }))
      << drive->out();
  EXPECT_EQ(read_whole(def + "/readme.txt"), "read me\n");
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

// The data of the uploads received so far, in any order.
std::multiset<std::string> uploaded_data(const FakeAssetService& service) {
  // A multiset keeps duplicates, so two uploads with equal data would both count.
  std::multiset<std::string> out;
  for (const auto& u : service.uploads()) out.insert(u.data);
  return out;
}

TEST_F(DriveMountTest, AnOpenNewFileIsFoundByPathAndDescriptorOnceWritten) {
  auto drive = start();
  const std::string path = mnt_ + "/Photos/fresh.txt";
  // What Python's f.write(); f.flush(); os.fstat(f.fileno()) does.
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  struct stat st {};
  // fstat on the open handle and stat on the path both see the 5 written bytes before any close or
  // upload.
  ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  ASSERT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 5);

  // Opened a second time meanwhile: the path shows the one opened last.
  int fd2 = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd2, 0) << strerror(errno);
  ASSERT_EQ(write(fd2, "second!", 7), 7);
  ASSERT_EQ(fstat(fd2, &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 7);
  ASSERT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 7);
  // Each open handle gives its own upload on close, so both "hello" and "second!" arrive, in
  // either order.
  EXPECT_EQ(close(fd2), 0);
  EXPECT_EQ(close(fd), 0);
  ASSERT_TRUE(wait_until([&] { return service_.uploads().size() == 2; })) << drive->err();
  EXPECT_EQ(uploaded_data(service_), (std::multiset<std::string>{"hello", "second!"}));
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(DriveMountTest, AnUploadRedirectedAwayFromItsBodyIsReportedAsFailed) {
  service_.set_upload_redirect(302);
  auto drive = start();
  std::ofstream(mnt_ + "/Photos/away.txt") << "lost?";
  // A 302 reply must be logged as an upload error with its status and an empty text, with no
  // "uploaded" line and nothing received.
  const std::string failed = "tessivault-drive: upload error (away.txt): upload error 302: \n";
  ASSERT_TRUE(wait_until([&] { return drive->err().find(failed) != std::string::npos; })) << drive->err();
  EXPECT_EQ(drive->err().find("uploaded away.txt"), std::string::npos) << drive->err();
  EXPECT_TRUE(service_.uploads().empty());
  // One that keeps its body on the way arrives.
  service_.set_upload_redirect(307);
  std::ofstream(mnt_ + "/Photos/kept.txt") << "kept";
  ASSERT_TRUE(wait_until([&] { return service_.uploads().size() == 1; })) << drive->err();
  EXPECT_EQ(service_.uploads()[0].data, "kept");
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(DriveMountTest, TruncateByPathResizesAnOpenNewFile) {
  auto drive = start();
  const std::string path = mnt_ + "/Photos/cut.bin";
  const std::string data = pattern(100, 5);
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, data.data(), data.size()), 100);
  // Cut by name, then grown by name again.
  ASSERT_EQ(truncate(path.c_str(), 10), 0) << strerror(errno);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  // Growing the file from 10 to 16 bytes by path pads it with zeros; the open handle sees the new
  // size too.
  ASSERT_EQ(truncate(path.c_str(), 16), 0) << strerror(errno);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 16);
  EXPECT_EQ(close(fd), 0);
  ASSERT_TRUE(wait_until([&] { return service_.uploads().size() == 1; })) << drive->err();
  // The upload holds the first 10 bytes that were written followed by six NUL bytes from the grow.
  EXPECT_EQ(service_.uploads()[0].data, data.substr(0, 10) + std::string(6, '\0'));
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(DriveMountTest, ANewFileReadsBackThroughItsHandlesAndSharedMappings) {
  auto drive = start();
  // Read back through a descriptor open for reading and writing.
  const std::string path = mnt_ + "/Photos/rw.bin";
  const std::string data = pattern(200000, 6);
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The buffer is larger than the 200000 bytes written and filled with 'x', so a pread returning
  // exactly data.size() shows the read stops at the file's end.
  std::string back(300000, 'x');
  ssize_t n = pread(fd, back.data(), back.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(data.size())) << strerror(errno);
  back.resize(static_cast<size_t>(n));
  EXPECT_TRUE(back == data);
  char tail[8];
  EXPECT_EQ(pread(fd, tail, sizeof tail, static_cast<off_t>(data.size())), 0);
  EXPECT_EQ(close(fd), 0);

  // Sized, mapped shared and written through the mapping, in a child so that
  // a fault (SIGBUS) shows as its end rather than ending the tests.
  const std::string mapped = mnt_ + "/Photos/mapped.bin";
  constexpr size_t kSize = 1 << 20;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int mfd = open(mapped.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    // Distinct exit codes tell which step failed in the child: 2 for open or ftruncate, 3 for
    // mmap, 4 for msync, munmap or close.
    if (mfd < 0 || ftruncate(mfd, kSize) != 0) _exit(2);
    void* at = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    if (at == MAP_FAILED) _exit(3);
    auto* bytes = static_cast<unsigned char*>(at);
    // Byte i is i * 7 + i / 4096, cut to 8 bits; the i / 4096 term shifts the pattern on each
    // 4096-byte page, so i = 4097 gives 28680, which is 8 after the cut.
    for (size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    if (msync(at, kSize, MS_SYNC) != 0 || munmap(at, kSize) != 0 || close(mfd) != 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that died of a signal, such as SIGBUS from the mapping, is reported here with the
  // signal's number.
  ASSERT_TRUE(WIFEXITED(status)) << "the writer died of signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string expected(kSize, '\0');
  // The same formula as the child's, so expected matches the mapped bytes one for one.
  for (size_t i = 0; i < kSize; ++i) expected[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(wait_until([&] { return service_.uploads().size() == 2; })) << drive->err();
  for (const auto& u : service_.uploads()) {
    SCOPED_TRACE(u.filename);
    // rw.bin must carry the 200000 pattern bytes, and the other upload, mapped.bin, the 1 MiB
    // written through the mapping.
    EXPECT_TRUE(u.data == (u.filename == "rw.bin" ? data : expected)) << u.data.size();
  }
  // Once released, the new file is the service's: not readable until listed.
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(DriveMountTest, SavingANewNameAgainAtOnceUploadsBothSaves) {
  auto drive = start();
  const std::string path = mnt_ + "/Photos/n.txt";
  // The kernel still holds the name from the first save when the second
  // comes, so it opens the file instead of creating it.
  auto sh = qm::run_process("sh", {"-c", "echo a > \"$1\" && echo b > \"$1\"", "sh", path});
  ASSERT_TRUE(sh.ok());
  EXPECT_TRUE(sh->status.success()) << sh->err;
  // Both quick saves become separate uploads of n.txt in /Photos, holding "a\n" and "b\n".
  ASSERT_TRUE(wait_until([&] { return service_.uploads().size() == 2; })) << drive->err();
  EXPECT_EQ(uploaded_data(service_), (std::multiset<std::string>{"a\n", "b\n"}));
  for (const auto& u : service_.uploads()) {
    EXPECT_EQ(u.dir, "/Photos");
    EXPECT_EQ(u.filename, "n.txt");
  }
  // Listed once; saved again once listed, it is uploaded again.
  auto listed_once = [&] {
    // list_folder keeps duplicates, so counting exactly one n.txt shows the repeated saves did not
    // list the name twice.
    auto names = list_folder(mnt_ + "/Photos");
    return std::count(names.begin(), names.end(), "n.txt") == 1;
  };
  ASSERT_TRUE(wait_until(listed_once));
  // A save made after the name is listed is uploaded again, and the listing still shows a single
  // n.txt.
  std::ofstream(path) << "c\n";
  ASSERT_TRUE(wait_until([&] { return service_.uploads().size() == 3; })) << drive->err();
  EXPECT_EQ(service_.uploads()[2].data, "c\n");
  EXPECT_TRUE(listed_once());
  // An asset that was there before stays read-only.
  auto over = qm::run_process("sh", {"-c", "echo x > \"$1\"", "sh", mnt_ + "/readme.txt"});
  ASSERT_TRUE(over.ok());
  EXPECT_FALSE(over->status.success());
  EXPECT_EQ(service_.uploads().size(), 3u);
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

TEST_F(DriveMountTest, BadNamesInAListingNeverFailTheirNeighbours) {
  service_.add_folder("/Odd");
  Entry good = service_.add_file("/Odd/good.txt", "good");
  // Builds one listing entry around a name that is already JSON, so raw or escaped bytes can be
  // placed in it unchanged.
  auto file = [](const std::string& name_json) {
    return R"({"name":)" + name_json + R"(,"is_dir":false,"size":3,"mtime":1700000000})";
  };
  // Raw bytes that are not UTF-8 (a lone byte, a sequence cut short),
  // a lone surrogate escape, and names that cannot be file names here.
  std::string body = "[" + file("\"caf\xE9.txt\"") + "," + file("\"x\xF0\x9F\x98y\"") + "," +
                     file(R"("lone\ud800.txt")") + "," + file(R"("a/b")") + "," + file(R"("nul\u0000cut")") +
                     "," + file(R"("")") + "," + file(R"(".")") + "," + file(R"("..")") + "," +
                     entry_to_json(good).dump() + "]";
  // The listing is served as this raw body, so the invalid names reach the drive as they are.
  service_.set_listing_reply("/Odd", 200, body);
  auto drive = start();
  // Each invalid byte sequence and the lone surrogate become U+FFFD; the name with a slash, the
  // one with a NUL, the empty name, . and .. are left out, and good.txt is still listed.
  EXPECT_EQ(names(mnt_ + "/Odd"), (std::set<std::string>{".", "..", "caf\uFFFD.txt", "x\uFFFDy",
                                                         "lone\uFFFD.txt", "good.txt"}));
  auto ls = qm::run_process("ls", {"-l", mnt_ + "/Odd"});
  ASSERT_TRUE(ls.ok());
  EXPECT_TRUE(ls->status.success()) << ls->err;
  struct stat st {};
  ASSERT_EQ(stat((mnt_ + "/Odd/caf\uFFFD.txt").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 3);
  // The name holding a NUL is not cut at the NUL into nul; it is left out entirely.
  EXPECT_EQ(stat((mnt_ + "/Odd/nul").c_str(), &st), -1);
  EXPECT_EQ(read_whole(mnt_ + "/Odd/good.txt"), "good");
  EXPECT_EQ(drive->unmount_and_wait(), 0);
}

}  // namespace
}  // namespace tessivault::testing
