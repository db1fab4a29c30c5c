/*
 * Creates a fresh, uniquely named folder under TMPDIR, or under /tmp when TMPDIR is unset or
 * empty, and holds its canonical path.
 */
#include "common/testing/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

namespace qm::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();  // no test can run without its folder
  }
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qm::testing
