// Testing: a private temporary folder for one test, with the environment
// pointed into it (HOME, XDG_DATA_HOME, QUILLMERE_TEST_EXE_DIR), and small
// stand-in programs written into it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::testing {

// Polls `pred` until it holds; false when it still does not after a generous
// deadline.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Sets or unsets environment variables and restores them when dropped.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder under /tmp with "home", "data" (XDG_DATA_HOME) and "bin"
// (the stand-in for the running executable's folder); removed when dropped.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/qm-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "data", "bin"}) std::filesystem::create_directories(root_ / d);
    env_.set("HOME", home().string());
    env_.set("XDG_DATA_HOME", data().string());
    env_.unset("USERPROFILE");
    env_.set("QUILLMERE_TEST_EXE_DIR", bin().string());
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  ScopedEnv& env() { return env_; }

  // Writes an executable shell script `name` into bin() (found by the
  // program resolver as a program beside the executable).
  std::filesystem::path write_program(const std::string& name, const std::string& body) const {
    const auto path = bin() / name;
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  static void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  static std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
  ScopedEnv env_;
};

}  // namespace qm::testing
