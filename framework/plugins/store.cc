#include "framework/plugins/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "common/fd_io.h"
#include "common/json_reader.h"
#include "common/make_dirs.h"
#include "common/replace_file.h"

namespace qm {

namespace {

constexpr std::chrono::milliseconds kAutoSaveDelay{100};

// The file's members, or an empty object when the file is missing,
// unreadable, not a regular file, not strict JSON, nested deeper than a
// page's message may be, or not an object at the top level. Opening never
// waits: a named pipe or a device there is only looked at, never read.
Json load_members(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Json::object();
  struct stat st {};
  Result<std::string> text = Err("not a regular file");
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text = read_all(fd);
  ::close(fd);
  if (!text.ok()) return Json::object();
  Result<Json> parsed = read_json(*text);
  if (!parsed.ok() || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// Replaces the file with `bytes` atomically, making its folder first.
Status save_file(const std::filesystem::path& path, const std::string& bytes) {
  QM_RETURN_IF_ERROR(make_dirs(path.parent_path().string(), 0777));
  return replace_file(path.string(), bytes, 0666);
}

}  // namespace

// One store file's content in memory.
class StoreInstance {
 public:
  explicit StoreInstance(std::filesystem::path path) : path_(std::move(path)), members_(load_members(path_)) {}

  const std::filesystem::path& path() const { return path_; }

  std::optional<Json> get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = members_.find(key);
    if (it == members_.end()) return std::nullopt;
    return *it;
  }

  // Applies a change and announces it; answers the automatic save's
  // generation to arm, or nothing when nothing changed.
  std::optional<uint64_t> set(const AppHandle& app, const std::string& key, Json value) {
    std::lock_guard<std::mutex> lock(mu_);
    members_[key] = value;
    announce(app, key, std::move(value), true);
    return ++generation_;
  }

  std::optional<uint64_t> remove(const AppHandle& app, const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    if (members_.erase(key) == 0) return std::nullopt;
    announce(app, key, nullptr, false);
    return ++generation_;
  }

  Status save() {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;  // cancels a pending automatic save
    return write_locked();
  }

  // The automatic save armed at `generation`: runs only when no change or
  // save came after it. Its failure is dropped.
  void auto_save(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != generation_) return;
    (void)write_locked();
  }

 private:
  Status write_locked() {
    return save_file(path_, members_.dump(2, ' ', false, Json::error_handler_t::replace));
  }

  // Emitted under the lock, so announcements keep the order of the changes.
  void announce(const AppHandle& app, const std::string& key, Json value, bool exists) {
    (void)app.emit("store://change", Json{{"path", path_.string()},
                                          {"resourceId", nullptr},
                                          {"key", key},
                                          {"value", std::move(value)},
                                          {"exists", exists}});
  }

  const std::filesystem::path path_;
  std::mutex mu_;  // guards members_ and generation_; held while the file is written
  Json members_;
  uint64_t generation_ = 0;  // bumped by every change and save
};

namespace {

void arm_auto_save(const AppHandle& app, const std::shared_ptr<StoreInstance>& instance,
                   std::optional<uint64_t> generation) {
  if (!generation) return;
  app.spawn_after(kAutoSaveDelay, [instance, g = *generation] { instance->auto_save(g); });
}

}  // namespace

const std::filesystem::path& Store::path() const { return instance_->path(); }

std::optional<Json> Store::get(const std::string& key) const { return instance_->get(key); }

void Store::set(const std::string& key, Json value) const {
  arm_auto_save(app_, instance_, instance_->set(app_, key, std::move(value)));
}

bool Store::remove(const std::string& key) const {
  auto generation = instance_->remove(app_, key);
  arm_auto_save(app_, instance_, generation);
  return generation.has_value();
}

Status Store::save() const { return instance_->save(); }

Result<Store> StorePlugin::open(const AppHandle& app, const std::string& file) {
  std::filesystem::path path(file);
  if (path.is_relative()) {
    auto dir = app.data_dir();
    if (!dir.ok()) return Err("unknown path");
    path = *dir / path;
  }
  path = path.lexically_normal();
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = instances_[path];
  if (!slot) slot = std::make_shared<StoreInstance>(path);
  return Store(app, slot);
}

}  // namespace qm
