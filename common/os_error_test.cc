/*
 * Checks the display text and error number of os_error and last_os_error. The expected texts are
 * the platform's strerror messages for ENOENT and EACCES.
 */
#include "common/os_error.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(OsError, DisplayText) {
  EXPECT_EQ(qm::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(qm::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(OsError, ErrorCarriesItsNumber) {
  qm::Status st = qm::os_error(ENOENT);
  EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(st.code(), ENOENT);
  // errno is set just before the call because last_os_error reads it at that moment. The Err
  // converts into a Result of any type.
  errno = EACCES;
  qm::Result<int> r = qm::last_os_error();
  EXPECT_EQ(r.code(), EACCES);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}
