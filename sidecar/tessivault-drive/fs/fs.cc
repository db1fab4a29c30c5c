// OrvelFS: construction, paths, the listing cache and the lookup of a path.
#include "sidecar/tessivault-drive/fs/fs.h"

#include <cerrno>

#include "common/make_dirs.h"

namespace tessivault {

std::string norm_path(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p == "/") return p;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::pair<std::string, std::string> split_path(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Listing::Listing(std::vector<Entry> entries) : entries_(std::move(entries)) {
  first_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) first_.emplace(entries_[i].name, i);  // keeps the first
}

const Entry* Listing::find(std::string_view name) const {
  auto it = first_.find(name);
  return it == first_.end() ? nullptr : &entries_[it->second];
}

std::shared_ptr<OrvelFS> new_orvel_fs(std::shared_ptr<APIClient> client, const std::string& cache_dir,
                                    OrvelFS::Clock clock) {
  if (!cache_dir.empty()) {
    // The user's alone: it holds copies of the user's assets. A failure is
    // ignored: the prefetch fails on its own.
    (void)qm::make_dirs(cache_dir, 0700);
  }
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::make_shared<OrvelFS>(OrvelFS::Passkey(), std::move(client), cache_dir, std::move(clock));
}

OrvelFS::OrvelFS(Passkey, std::shared_ptr<APIClient> client, std::string cache_dir, Clock clock)
    : client_(std::move(client)), cache_dir_(std::move(cache_dir)), clock_(std::move(clock)) {}

qm::Result<EntryList> OrvelFS::list_dir(const std::string& path) {
  std::string key = norm_path(path);
  {
    std::shared_lock lock(cache_mu_);
    auto it = cache_.find(key);
    // Strictly younger than the TTL: a listing exactly 30 seconds old is stale.
    if (it != cache_.end() && clock_() - it->second.at < kCacheTTL) return it->second.entries;
  }
  auto fetched = client_->list_dir(key);
  if (!fetched.ok()) return qm::Err(fetched.error(), EIO);
  EntryList list = std::make_shared<const Listing>(std::move(fetched).value());
  auto at = clock_();
  {
    std::unique_lock lock(cache_mu_);
    cache_[key] = CachedDir{list, at};
  }
  return list;
}

void OrvelFS::invalidate_dir(const std::string& path) {
  std::string key = norm_path(path);
  std::unique_lock lock(cache_mu_);
  cache_.erase(key);
}

qm::Result<std::shared_ptr<const Entry>> OrvelFS::find_entry(const std::string& path) {
  std::string p = norm_path(path);
  if (p == "/") {
    static const std::shared_ptr<const Entry> kRoot = [] {
      auto root = std::make_shared<Entry>();
      root->name.assign(1, '/');
      root->is_dir = true;
      return root;
    }();
    return kRoot;
  }
  auto [folder, name] = split_path(p);
  QM_ASSIGN_OR_RETURN(EntryList list, list_dir(folder));
  const Entry* e = list->find(name);
  if (!e) return qm::Err("no such entry", ENOENT);
  // Shares ownership of the listing, so the entry outlives a newer fetch.
  return std::shared_ptr<const Entry>(list, e);
}

}  // namespace tessivault
