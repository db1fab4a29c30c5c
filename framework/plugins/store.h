// The JSON settings store: key-value files kept in memory, one shared
// instance per file path, saved as indented JSON.
//
// Locks: the plugin's registry lock is held while an instance is opened
// (including its first load); each instance's own lock is held for one get,
// set, delete or save (a save holds it while the file is written). The
// registry lock is taken before an instance lock, never the reverse. Both
// are innermost for callers: a caller may hold its own lock (for example
// OllamaState) while it uses the store, never the other way round.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "framework/app.h"
#include "common/json.h"
#include "framework/plugin.h"

namespace qm {

class StoreInstance;

// A handle on one store instance. Cheap to copy; copies share the instance.
class Store {
 public:
  Store(AppHandle app, std::shared_ptr<StoreInstance> instance)
      : app_(std::move(app)), instance_(std::move(instance)) {}

  // The absolute path of the store's file.
  const std::filesystem::path& path() const;

  // A copy of the value under `key`, or nothing.
  std::optional<Json> get(const std::string& key) const;

  // Creates or replaces `key` in memory, announces it with "store://change"
  // and arms the automatic save (100 ms after the last change).
  void set(const std::string& key, Json value) const;

  // Removes `key`; answers whether it existed. Only a removal of an existing
  // member is announced and arms the automatic save.
  bool remove(const std::string& key) const;

  // Cancels a pending automatic save, creates the folder chain and replaces
  // the file with the whole content (written to a temporary file in the same
  // folder, then renamed over it, so the file is never half-written).
  // Errors: the OS error's display text.
  Status save() const;

 private:
  AppHandle app_;
  std::shared_ptr<StoreInstance> instance_;
};

class StorePlugin : public Plugin {
 public:
  std::string name() const override { return "store"; }

  // The store for `file`: a relative name is resolved against the
  // application's data folder. The first open of a path loads its file with
  // a strict JSON reader, never waiting to open it; a missing, unreadable or
  // malformed file, one that is not a regular file (a folder, a named pipe),
  // one nested deeper than kMaxJsonDepth, or one whose top level is not an
  // object, gives an empty store. Later opens of
  // the same path share that instance and do not read the file again.
  // Fails only with "unknown path" when the data folder cannot be determined.
  Result<Store> open(const AppHandle& app, const std::string& file);

 private:
  std::mutex mu_;  // guards instances_; held across the first load
  std::map<std::filesystem::path, std::shared_ptr<StoreInstance>> instances_;
};

}  // namespace qm
