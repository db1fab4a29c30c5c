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

TEST(FdIo, ErrorsCarryTheOsErrorNumber) {
  qm::Status st = qm::write_all(-1, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 9)"), std::string::npos) << st.error();
  qm::Result<std::string> r = qm::read_all(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 9)"), std::string::npos) << r.error();
}

}  // namespace
