#include "common/os_error.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(OsError, DisplayText) {
  EXPECT_EQ(qm::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(qm::os_error_text(EACCES), "Permission denied (os error 13)");
}
