// Testing: a private temporary folder for one test, with the environment
// pointed into it (HOME, XDG_DATA_HOME, QUILLMERE_TEST_EXE_DIR), and small
// stand-in programs written into it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

namespace qm::testing {

// A fresh folder with "home", "data" (XDG_DATA_HOME) and "bin" (the stand-in
// for the running executable's folder); removed when dropped.
class Sandbox {
 public:
  Sandbox() {
    for (const char* d : {"home", "data", "bin"}) std::filesystem::create_directories(root() / d);
    env_.set("HOME", home().string());
    env_.set("XDG_DATA_HOME", data().string());
    env_.unset("USERPROFILE");
    env_.set("QUILLMERE_TEST_EXE_DIR", bin().string());
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path bin() const { return root() / "bin"; }
  ScopedEnv& env() { return env_; }

  // Writes an executable shell script `name` into bin() (found by the
  // program resolver as a program beside the executable).
  std::filesystem::path write_program(const std::string& name, const std::string& body) const {
    const auto path = bin() / name;
    testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  TempDir dir_;  // declared first: the environment is restored before it goes
  ScopedEnv env_;
};

}  // namespace qm::testing
