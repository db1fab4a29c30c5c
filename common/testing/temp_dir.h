// Testing: a fresh private folder for one test.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::testing {

// A new folder "/tmp/qm-test-XXXXXX", by its canonical path; removed with its
// content when dropped. Always under /tmp: tests point TMPDIR elsewhere for
// the program under test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/qm-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();  // no test can run without its folder
    }
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() joined with `name`, as text.
  std::string sub(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace qm::testing
