// The drive program's configuration file "config.json" (setup and standalone
// modes) and the folders it lives in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tessivault {

// `$XDG_CONFIG_HOME/TessivaultDrive`, else `$HOME/.config/TessivaultDrive`,
// else (both empty) the relative path "TessivaultDrive".
std::string app_data_dir();

// app_data_dir() + "/config.json".
std::string config_file_path();

// app_data_dir() + "/cache": the standalone mode's asset cache.
std::string asset_cache_dir();

// `$HOME/Tessivault`, or the relative path "Tessivault" when HOME is empty.
std::string default_local_folder();

// The default mount point: `$HOME/TessivaultDrive`, or the relative path
// "TessivaultDrive" when HOME is empty. Used by the sidecar mode when given no
// mount point and as the mount point of a configuration file not yet written.
std::string default_mount_point();

// The key file of the token protection: app_data_dir() + "/token.key".
std::string token_key_path();

// The settings of the setup and standalone modes.
struct Config {
  std::string token;         // the drive token; empty means not configured
  std::string local_folder;  // the standalone mode's local folder
  std::string mount_point;   // mount path
  std::string api_url;       // base URL of the asset service
  std::vector<std::string> pinned;  // virtual paths "/" + folder + "/" + name

  bool operator==(const Config&) const = default;

  // Writes the record to config_file_path(): creates app_data_dir() with its
  // parents (0700), encodes the record (keys "token", "local_folder",
  // "mount_point", "api_url", "pinned" in this order, "pinned" left out when
  // empty, two-space indentation, no line break after the closing brace) with
  // the token protected (never in the clear; an empty token stays empty),
  // writes it to a temporary file (0600) in the same folder and renames it
  // over the file, so a reader never sees a half-written file. Takes the
  // configuration lock for the write, so it must not be called from inside
  // update_config's change (which is saved for it). Returns the first failure.
  qm::Status save() const;

  // True when `token` is not empty.
  bool is_configured() const;

  // True when some element of `pinned` equals `path` byte for byte.
  bool is_pinned(std::string_view path) const;
};

// The defaults of a configuration file that does not exist: empty token,
// default_local_folder(), default_mount_point(), the build's default API URL,
// nothing pinned.
Config default_config();

// Loads config_file_path(). A missing file gives default_config(); the JSON
// literal null gives an all-empty record; keys missing from an existing file
// stay empty (no defaults applied); unknown keys are ignored. Other read
// failures, malformed JSON, a value of the wrong type and a protected token
// that cannot be decrypted are errors; every error's text begins with the
// file's path and ": ". A token written in the clear by an
// older version is read as it stands. Takes no lock: saves are atomic.
qm::Result<Config> load_config();

// The one sound way to change the file: takes an exclusive lock (the file
// "config.lock" in app_data_dir(), created 0600 together with the folder), held
// against every other update_config and `save` in any thread or process; loads
// the file (a load error is returned, nothing is saved); calls `change` on
// the loaded record (an error it returns is returned, nothing is saved);
// saves the changed record atomically; releases the lock. So a
// load-change-save never silently undoes another one's change made in between.
// `change` must not call `save` or update_config itself.
qm::Status update_config(const std::function<qm::Status(Config&)>& change);

}  // namespace tessivault
