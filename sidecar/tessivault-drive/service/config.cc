/*
 * Reads and writes the drive's settings in config.json under the app data folder, storing the
 * token in the protected form made with the token.key file. Writers take an exclusive flock on
 * config.lock. save holds it for one write, and update_config holds it across the load, the
 * caller's change and the write, so two read-modify-write cycles never interleave. Each write goes
 * to a flushed temporary file that is renamed over config.json, so load_config can read without
 * the lock and still see one whole version.
 */
#include "sidecar/tessivault-drive/service/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd_io.h"
#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "sidecar/tessivault-drive/service/json_fields.h"
#include "sidecar/tessivault-drive/service/token_protection.h"

#ifndef TESSIVAULT_DEFAULT_API_URL
#error "TESSIVAULT_DEFAULT_API_URL must be defined by the build"
#endif

namespace tessivault {
namespace {

// An unset variable and one set to the empty string both give "", and every caller treats the two
// alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// `base` joined with `name`; an empty base gives the relative `name`.
std::string join(std::string base, const char* name) {
  // Trailing slashes are trimmed, but a lone "/" is kept: join("/home/u//", "x") gives
  // "/home/u/x", and join("/", "x") gives "/x".
  if (base.empty()) return name;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.back() != '/') base.push_back('/');
  return base + name;
}

std::string lock_file_path() { return join(app_data_dir(), "config.lock"); }

// Holds the exclusive configuration lock for its lifetime. flock locks belong
// to the open file, so threads of one process exclude each other as well.
class ConfigLock {
 public:
  static qm::Result<ConfigLock> take() {
    if (qm::Status st = qm::make_dirs(app_data_dir(), 0700); !st.ok()) return qm::Err(st.error());
    const std::string path = lock_file_path();
    qm::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return qm::Err(path + ": " + qm::last_os_error_text());
    // This blocks until no other open of the lock file holds it; a signal only restarts the wait.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return qm::Err(path + ": " + qm::last_os_error_text());
    }
    return ConfigLock(std::move(fd));
  }

 private:
  explicit ConfigLock(qm::UniqueFd fd) : fd_(std::move(fd)) {}
  qm::UniqueFd fd_;  // closing it releases the lock
};

// `*err` is set only when open fails, and a failed read leaves it as the caller set it, so only a
// missing file can look like ENOENT to load_config.
qm::Result<std::string> read_whole_file(const std::string& path, int* err) {
  qm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *err = errno;
    return qm::Err(path + ": " + qm::os_error_text(*err));
  }
  qm::Result<std::string> data = qm::read_all(fd.get());
  if (!data.ok()) return qm::Err(path + ": " + data.error());
  return data;
}

// Replaces `path` with `data` atomically: a temporary file (0600) in the same
// folder, written and flushed, then renamed over it.
qm::Status replace_file(const std::string& path, std::string_view data) {
  // mkostemp fills in the Xs in place, and the temporary file sits in the same folder, so the
  // rename stays on one file system.
  std::string tmp = path + ".XXXXXX";
  qm::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return qm::Err(path + ": " + qm::last_os_error_text());
  qm::Status st = qm::write_all(fd.get(), data);
  if (st.ok() && ::fsync(fd.get()) != 0) st = qm::Err(qm::last_os_error_text());
  // The fsync comes before the rename so the new name never points at unwritten data. The close is
  // checked because it can report a failed write, and release keeps UniqueFd from closing the
  // descriptor again.
  if (st.ok() && ::close(fd.release()) != 0) st = qm::Err(qm::last_os_error_text());
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = qm::Err(qm::last_os_error_text());
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return qm::Err(path + ": " + st.error());
  }
  return qm::Status::Ok();
}

// The file's text: keys in record order, two-space indentation, no final
// line break. Invalid UTF-8 in a text is written as U+FFFD.
qm::Result<std::string> encode_config(const Config& c) {
  qm::Result<std::string> token = protect_token(c.token, token_key_path());
  if (!token.ok()) return qm::Err(token.error());
  Json j = Json::object();
  j["token"] = *token;
  j["local_folder"] = c.local_folder;
  j["mount_point"] = c.mount_point;
  j["api_url"] = c.api_url;
  if (!c.pinned.empty()) j["pinned"] = c.pinned;
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

qm::Result<Config> decode_config(std::string_view text) {
  qm::Result<Json> j = parse_record(text, "Config");
  if (!j.ok()) return qm::Err(j.error());
  Config c;
  qm::Status st = first_error(
      {read_field(*j, "token", c.token), read_field(*j, "local_folder", c.local_folder),
       read_field(*j, "mount_point", c.mount_point), read_field(*j, "api_url", c.api_url),
       read_field(*j, "pinned", c.pinned)});
  if (!st.ok()) return qm::Err(st.error());
  // The file holds the protected form, while the returned Config holds the plain token.
  qm::Result<std::string> token = unprotect_token(c.token, token_key_path());
  if (!token.ok()) return qm::Err(token.error());
  c.token = std::move(*token);
  return c;
}

// `save` without taking the lock; the caller holds it.
qm::Status save_locked(const Config& c) {
  if (qm::Status st = qm::make_dirs(app_data_dir(), 0700); !st.ok()) return st;
  qm::Result<std::string> text = encode_config(c);
  if (!text.ok()) return qm::Err(text.error());
  return replace_file(config_file_path(), *text);
}

}  // namespace

// XDG_CONFIG_HOME wins, then HOME + "/.config": with HOME=/home/u and no XDG_CONFIG_HOME the
// result is "/home/u/.config/TessivaultDrive". When both are empty, the path is the relative
// "TessivaultDrive", resolved against the working folder.
std::string app_data_dir() {
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = env("HOME");
    if (!home.empty()) base = join(home, ".config");
  }
  return join(base, "TessivaultDrive");
}

std::string config_file_path() { return join(app_data_dir(), "config.json"); }
std::string asset_cache_dir() { return join(app_data_dir(), "cache"); }
std::string default_local_folder() { return join(env("HOME"), "Tessivault"); }
std::string default_mount_point() { return join(env("HOME"), "TessivaultDrive"); }
std::string token_key_path() { return join(app_data_dir(), "token.key"); }

qm::Status Config::save() const {
  // The lock covers only this write, so a Config read by an earlier load_config can overwrite a
  // change made in between; update_config avoids that.
  qm::Result<ConfigLock> lock = ConfigLock::take();
  if (!lock.ok()) return qm::Err(lock.error());
  return save_locked(*this);
}

bool Config::is_configured() const { return !token.empty(); }

bool Config::is_pinned(std::string_view path) const {
  for (const std::string& p : pinned) {
    if (p == path) return true;
  }
  return false;
}

Config default_config() {
  Config c;
  c.local_folder = default_local_folder();
  c.mount_point = default_mount_point();
  c.api_url = TESSIVAULT_DEFAULT_API_URL;
  return c;
}

qm::Result<Config> load_config() {
  int err = 0;
  qm::Result<std::string> text = read_whole_file(config_file_path(), &err);
  if (!text.ok()) {
    // Only a missing file means first run; an unreadable file is an error, not the defaults.
    if (err == ENOENT) return default_config();
    return qm::Err(text.error());
  }
  return decode_config(*text);
}

qm::Status update_config(const std::function<qm::Status(Config&)>& change) {
  // The lock is taken before the load, so no other writer can change the file between the load and
  // the save. `change` must not call save or update_config, because each opens the lock file anew
  // and its flock would wait forever on the lock held here.
  qm::Result<ConfigLock> lock = ConfigLock::take();
  if (!lock.ok()) return qm::Err(lock.error());
  qm::Result<Config> c = load_config();
  if (!c.ok()) return qm::Err(c.error());
  // A failing change writes nothing, and the lock drops on return.
  if (qm::Status st = change(*c); !st.ok()) return st;
  return save_locked(*c);
}

}  // namespace tessivault
