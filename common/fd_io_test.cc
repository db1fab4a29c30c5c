#include "common/fd_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

TEST(FdIo, WritesAndReadsEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // More than a pipe buffer holds, written by a second thread so the writer
  // sees short writes.
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>(i);
  qm::Status written;
  std::thread writer([&] {
    written = qm::write_all(fds[1], data);
    close(fds[1]);
  });
  qm::Result<std::string> got = qm::read_all(fds[0]);
  writer.join();
  close(fds[0]);
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, data);
}

// Positioned reads and writes leave the file position alone, fill a span to
// the end of the file and no further, and report errors with their number.
TEST(FdIo, PositionedWritesAndReads) {
  char name[] = "/tmp/qm-fd-io-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(qm::pwrite_all(fd, data, 5).ok());
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  std::string out(data.size() + 100, '?');
  auto n = qm::pread_full(fd, out, 5);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, data.size());  // the end of the file
  EXPECT_TRUE(out.substr(0, data.size()) == data);
  auto past = qm::pread_full(fd, out, 1 << 20);
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(*past, 0u);
  close(fd);
  qm::Status st = qm::pwrite_all(-1, "x", 0);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 9)"), std::string::npos) << st.error();
  auto r = qm::pread_full(-1, out, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 9)"), std::string::npos) << r.error();
}

TEST(FdIo, ErrorsCarryTheOsErrorNumber) {
  qm::Status st = qm::write_all(-1, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 9)"), std::string::npos) << st.error();
  qm::Result<std::string> r = qm::read_all(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 9)"), std::string::npos) << r.error();
}

}  // namespace
