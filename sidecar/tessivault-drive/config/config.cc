#include "sidecar/tessivault-drive/config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd_io.h"
#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/path_join.h"
#include "common/replace_file.h"
#include "common/unique_fd.h"
#include "common/xdg_base.h"
#include "sidecar/tessivault-drive/service/json_fields.h"
#include "sidecar/tessivault-drive/config/token_protection.h"

#ifndef TESSIVAULT_DEFAULT_API_URL
#error "TESSIVAULT_DEFAULT_API_URL must be defined by the build"
#endif

namespace tessivault {
namespace {

std::string home() {
  const char* v = std::getenv("HOME");
  return v == nullptr ? std::string() : std::string(v);
}

std::string lock_file_path() { return qm::join_path(app_data_dir(), "config.lock"); }

// Holds the exclusive configuration lock for its lifetime. flock locks belong
// to the open file, so threads of one process exclude each other as well.
class ConfigLock {
 public:
  static qm::Result<ConfigLock> take() {
    QM_RETURN_IF_ERROR(qm::make_dirs(app_data_dir(), 0700));
    const std::string path = lock_file_path();
    qm::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return qm::Err(path + ": " + qm::last_os_error_text());
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return qm::Err(path + ": " + qm::last_os_error_text());
    }
    return ConfigLock(std::move(fd));
  }

 private:
  explicit ConfigLock(qm::UniqueFd fd) : fd_(std::move(fd)) {}
  qm::UniqueFd fd_;  // closing it releases the lock
};

// The whole file; errors name the path and keep the errno as their kind.
qm::Result<std::string> read_whole_file(const std::string& path) {
  qm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    return qm::Err(path + ": " + qm::os_error_text(err), err);
  }
  qm::Result<std::string> data = qm::read_all(fd.get());
  if (!data.ok()) return qm::Err(path + ": " + data.error(), data.code());
  return data;
}

// Replaces `path` with `data` atomically, for the user alone (0600).
qm::Status replace_file(const std::string& path, std::string_view data) {
  qm::Status st = qm::replace_file(path, data, 0600);
  if (!st.ok()) return qm::Err(path + ": " + st.error(), st.code());
  return st;
}

// The file's text: keys in record order, two-space indentation, no final
// line break. Invalid UTF-8 in a text is written as U+FFFD.
qm::Result<std::string> encode_config(const Config& c) {
  qm::Result<std::string> token = protect_token(c.token, token_key_path());
  QM_RETURN_IF_ERROR(token);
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
  QM_RETURN_IF_ERROR(j);
  Config c;
  qm::Status st = first_error(
      {read_field(*j, "token", c.token), read_field(*j, "local_folder", c.local_folder),
       read_field(*j, "mount_point", c.mount_point), read_field(*j, "api_url", c.api_url),
       read_field(*j, "pinned", c.pinned)});
  QM_RETURN_IF_ERROR(st);
  qm::Result<std::string> token = unprotect_token(c.token, token_key_path());
  QM_RETURN_IF_ERROR(token);
  c.token = std::move(*token);
  return c;
}

// `save` without taking the lock; the caller holds it.
qm::Status save_locked(const Config& c) {
  if (qm::Status st = qm::make_dirs(app_data_dir(), 0700); !st.ok()) return st;
  qm::Result<std::string> text = encode_config(c);
  QM_RETURN_IF_ERROR(text);
  return replace_file(config_file_path(), *text);
}

}  // namespace

std::string app_data_dir() {
  // Any value is taken as it stands; with neither variable set the folder is
  // relative.
  const auto base = qm::xdg_base_dir("XDG_CONFIG_HOME", ".config", qm::XdgValues::kAnyNonEmpty);
  return qm::join_path(base.value_or(""), "TessivaultDrive");
}

std::string config_file_path() { return qm::join_path(app_data_dir(), "config.json"); }
std::string asset_cache_dir() { return qm::join_path(app_data_dir(), "cache"); }
std::string default_local_folder() { return qm::join_path(home(), "Tessivault"); }
std::string default_mount_point() { return qm::join_path(home(), "TessivaultDrive"); }
std::string token_key_path() { return qm::join_path(app_data_dir(), "token.key"); }

qm::Status Config::save() const {
  qm::Result<ConfigLock> lock = ConfigLock::take();
  QM_RETURN_IF_ERROR(lock);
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
  qm::Result<std::string> text = read_whole_file(config_file_path());
  if (!text.ok() && text.code() == ENOENT) return default_config();
  QM_RETURN_IF_ERROR(text);
  // The decoder's message alone would not say which file to fix or delete.
  qm::Result<Config> c = decode_config(*text);
  if (!c.ok()) return qm::Err(config_file_path() + ": " + c.error(), c.code());
  return c;
}

qm::Status update_config(const std::function<qm::Status(Config&)>& change) {
  qm::Result<ConfigLock> lock = ConfigLock::take();
  QM_RETURN_IF_ERROR(lock);
  qm::Result<Config> c = load_config();
  QM_RETURN_IF_ERROR(c);
  if (qm::Status st = change(*c); !st.ok()) return st;
  return save_locked(*c);
}

}  // namespace tessivault
