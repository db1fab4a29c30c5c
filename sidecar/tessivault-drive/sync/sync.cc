#include "sidecar/tessivault-drive/sync/sync.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/fd_io.h"
#include "common/list_folder.h"
#include "common/make_dirs.h"
#include "common/path_join.h"
#include "common/unique_fd.h"
#include "sidecar/tessivault-drive/background_task.h"
#include "sidecar/tessivault-drive/config/config.h"
#include "sidecar/tessivault-drive/file_names.h"

namespace tessivault {

namespace {

// Everything before the last slash ("" when there is none).
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The entries of the folder `path` in name order, without "." and "..".
std::optional<std::vector<qm::FolderEntry>> read_folder(const std::string& path) {
  qm::Result<std::vector<qm::FolderEntry>> listed = qm::list_folder(path);
  if (!listed.ok()) return std::nullopt;
  std::vector<qm::FolderEntry> out = std::move(listed).value();
  std::sort(out.begin(), out.end(),
            [](const qm::FolderEntry& a, const qm::FolderEntry& b) { return a.name < b.name; });
  return out;
}

// The regular file at `path` (a link to one counts), opened for reading with
// its stamp. Anything else, a FIFO above all, is not opened: it could block
// the cycle.
std::optional<std::pair<qm::UniqueFd, FileStamp>> open_regular_file(const std::string& path) {
  qm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(std::move(fd), FileStamp::of(st));
}

// True while the open file still looks like `stamp`.
bool looks_like(int fd, const FileStamp& stamp) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && FileStamp::of(st) == stamp;
}

constexpr char kChangedWhileSent[] = "the file changed while it was sent";

}  // namespace

std::shared_ptr<Syncer> new_syncer(std::shared_ptr<APIClient> client, std::string local_folder,
                                  std::chrono::milliseconds interval, std::chrono::milliseconds quiet) {
  return std::make_shared<Syncer>(Syncer::Passkey(), std::move(client), std::move(local_folder),
                                  interval, quiet);
}

Syncer::Syncer(Passkey, std::shared_ptr<APIClient> client, std::string local_folder,
               std::chrono::milliseconds interval, std::chrono::milliseconds quiet)
    : client_(std::move(client)),
      local_folder_(std::move(local_folder)),
      interval_(interval),
      quiet_(quiet),
      uploads_(quiet) {}

void Syncer::run() {
  using Clock = std::chrono::steady_clock;
  sync_once();
  auto next = Clock::now() + interval_;
  for (;;) {
    std::vector<std::string> due;  // folders to look at again before the tick
    {
      std::unique_lock lock(stop_mu_);
      for (;;) {
        if (stopped_) return;
        auto wake = next;
        for (const auto& [folder, at] : relook_) wake = std::min(wake, at);
        if (Clock::now() >= wake) break;
        stop_cv_.wait_until(lock, wake);
      }
      const auto now = Clock::now();
      if (now < next) {
        for (auto it = relook_.begin(); it != relook_.end();) {
          if (it->second > now) {
            ++it;
            continue;
          }
          due.push_back(it->first);
          it = relook_.erase(it);
        }
      }
    }
    if (!due.empty()) {
      relook(due);
      continue;
    }
    sync_once();
    // Ticks that fell while the cycle ran: the first one waits (the next
    // cycle starts at once), the others are dropped.
    auto now = std::chrono::steady_clock::now();
    next += interval_;
    while (next + interval_ <= now) next += interval_;
  }
}

void Syncer::stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
}

// Marks a cycle (or a second look) as running for its scope, unless one
// already runs.
class Syncer::Running {
 public:
  explicit Running(Syncer& s) : s_(s) {
    std::lock_guard lock(s_.mu_);
    owns_ = !s_.running_;
    s_.running_ = true;
  }
  ~Running() {
    if (!owns_) return;
    std::lock_guard lock(s_.mu_);
    s_.running_ = false;
  }
  bool owns() const { return owns_; }

 private:
  Syncer& s_;
  bool owns_;
};

void Syncer::sync_once() {
  Running running(*this);
  if (!running.owns()) return;
  {
    // This cycle looks at every folder; it asks again for what still changes.
    std::lock_guard lock(stop_mu_);
    relook_.clear();
  }

  auto root = client_->list_dir("/");
  if (!root.ok()) {
    std::fprintf(stderr, "syncer: list root: %s\n", root.error().c_str());
    return;
  }
  for (const Entry& e : *root) {
    // A name from the service that is not a plain file name never names a
    // local folder.
    if (!e.is_dir || !is_plain_file_name(e.name)) continue;
    sync_dir("/" + e.name, qm::join_path(local_folder_, e.name));
  }
  upload_new_local_files(*root);
}

void Syncer::sync_dir(const std::string& remote, const std::string& local) {
  auto list = client_->list_dir(remote);
  if (!list.ok()) return;
  for (const Entry& e : *list) {
    if (e.is_dir || e.cdn_url.empty() || !is_plain_file_name(e.name)) continue;
    // Loaded afresh for every file: a pin made meanwhile counts at once.
    auto config = load_config();
    if (!config.ok() || !config->is_pinned(remote + "/" + e.name)) continue;
    std::string local_file = qm::join_path(local, e.name);
    struct stat st {};
    if (::lstat(local_file.c_str(), &st) == 0) continue;  // never replace what is there
    // A download still running from an earlier cycle is not started again
    // onto the same temporary file.
    if (!claim_download(local_file)) continue;
    start_transfer(run_download, [self = shared_from_this(), e, local_file] {
      self->download(e, local_file);
      self->release_download(local_file);
    });
  }
}

void Syncer::download(const Entry& entry, const std::string& local_file) {
  // Folders made here hold copies of the user's assets: the user's alone.
  if (!qm::make_dirs(parent_of(local_file), 0700).ok()) return;
  DownloadOutcome r = client_->assets().copy_to_file(entry.cdn_url, local_file, entry.size);
  if (r.ok()) {
    std::fprintf(stderr, "syncer: downloaded %s\n", entry.name.c_str());
  } else if (r.kind == DownloadOutcome::kRequestFailed) {
    std::fprintf(stderr, "syncer: download %s: %s\n", entry.name.c_str(), r.error.c_str());
  }
  // Failures of the local file are silent.
}

void Syncer::upload_new_local_files(const std::vector<Entry>& root) {
  auto folders = read_folder(local_folder_);
  if (!folders) return;
  std::set<std::string> remote_names;
  for (const Entry& e : root) remote_names.insert(e.name);

  uploads_.begin_pass();
  for (const qm::FolderEntry& folder : *folders) {
    if (!folder.is_dir || folder.name[0] == '.' || !remote_names.count(folder.name)) continue;
    upload_folder(folder.name);
  }
  uploads_.end_pass();
}

void Syncer::relook(const std::vector<std::string>& folders) {
  Running running(*this);
  if (!running.owns()) return;
  uploads_.begin_pass();
  for (const std::string& folder : folders) upload_folder(folder);
  uploads_.end_pass();
}

void Syncer::upload_folder(const std::string& folder) {
  auto listing = client_->list_dir("/" + folder);
  if (!listing.ok()) return;
  std::set<std::string> listed;
  for (const Entry& e : *listing) listed.insert(e.name);

  std::string local_dir = qm::join_path(local_folder_, folder);
  auto files = read_folder(local_dir);
  if (!files) return;
  uploads_.visit_folder(local_dir);
  std::optional<std::chrono::milliseconds> soonest;  // when a changing file may have rested
  for (const qm::FolderEntry& file : *files) {
    if (file.is_dir || file.name[0] == '.') continue;
    std::string path = qm::join_path(local_dir, file.name);
    if (listed.count(file.name)) {
      uploads_.listed(path);
      continue;
    }
    auto opened = open_regular_file(path);
    if (!opened) continue;
    auto& [fd, stamp] = *opened;
    UploadDecision d = uploads_.claim(path, stamp, std::chrono::system_clock::now(),
                                      std::chrono::steady_clock::now());
    if (d.kind == UploadDecision::kWait) soonest = std::min(soonest.value_or(d.wait), d.wait);
    if (d.kind != UploadDecision::kSend) continue;
    start_transfer(run_upload, [self = shared_from_this(), folder, name = file.name, path,
                   fd = std::make_shared<qm::UniqueFd>(std::move(fd)), stamp = stamp] {
      self->send_file(folder, name, path, fd, stamp);
    });
  }
  if (soonest) relook_after(folder, *soonest);
}

void Syncer::send_file(const std::string& folder, const std::string& name, const std::string& path,
                       std::shared_ptr<qm::UniqueFd> fd, const FileStamp& stamp) {
  std::optional<FileStamp> sent;
  // Checked just before it is read, and again after every piece read: the
  // service gets the file as it was when it was found at rest, or nothing.
  if (looks_like(fd->get(), stamp)) {
    UploadSource source;
    source.size = static_cast<uint64_t>(stamp.size);
    source.read = [&](uint64_t offset, std::span<char> out) -> qm::Result<size_t> {
      auto n = qm::pread_full(fd->get(), out, static_cast<int64_t>(offset));
      if (n.ok() && !looks_like(fd->get(), stamp)) return qm::Err(kChangedWhileSent);
      return n;
    };
    if (upload_local_file(folder, name, source).ok()) sent = stamp;
  }
  uploads_.finished(path, sent);
  // A file that changed is looked at again once it may have rested; any other
  // failure waits for the next cycle.
  if (!sent && !looks_like(fd->get(), stamp)) relook_after(folder, quiet_);
}

void Syncer::relook_after(const std::string& folder, std::chrono::milliseconds wait) {
  const auto at = std::chrono::steady_clock::now() + wait;
  {
    std::lock_guard lock(stop_mu_);
    auto [it, fresh] = relook_.try_emplace(folder, at);
    if (!fresh) {
      if (it->second <= at) return;
      it->second = at;
    }
  }
  stop_cv_.notify_all();
}

qm::Status Syncer::upload_local_file(const std::string& folder, const std::string& name,
                                   const UploadSource& source) {
  qm::Status st = client_->upload_from("/" + folder, name, source);
  if (!st.ok()) {
    std::fprintf(stderr, "syncer: upload %s: %s\n", name.c_str(), st.error().c_str());
    return st;
  }
  std::fprintf(stderr, "syncer: uploaded %s → /%s\n", name.c_str(), folder.c_str());
  return st;
}

void Syncer::start_transfer(void (*run)(std::function<void()>), std::function<void()> task) {
  transfers_.fetch_add(1);
  run([self = shared_from_this(), task = std::move(task)] {
    task();
    self->transfers_.fetch_sub(1);
  });
}

bool Syncer::claim_download(const std::string& local_file) {
  std::lock_guard lock(flight_mu_);
  return downloading_.insert(local_file).second;
}

void Syncer::release_download(const std::string& local_file) {
  std::lock_guard lock(flight_mu_);
  downloading_.erase(local_file);
}

}  // namespace tessivault
