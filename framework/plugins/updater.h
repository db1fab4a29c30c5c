// Self-updates from a signed JSON feed.
//
// An update attempt obtains an Updater from the plugin, checks the feed and,
// when a newer version is offered, downloads the package, verifies its
// minisign signature against the configured public key and installs it,
// which ends the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/result.h"
#include "framework/app.h"
#include "framework/plugin.h"
#include "framework/updater/feed.h"
#include "framework/updater/minisign.h"
#include "framework/updater/semver.h"

namespace qm {

// Told of each piece of the package received: its length, and the whole
// package's length when the server announced it.
using ChunkFn = std::function<void(size_t chunk_length, std::optional<uint64_t> content_length)>;

// Told once the whole package has been received.
using DownloadDoneFn = std::function<void()>;

// One attempt's updater: the feed address, the public key and the running
// version, and its HTTP client, whose connection consecutive requests reuse.
// Not thread-safe: one attempt uses it.
class Updater {
 public:
  Updater(AppHandle app, MinisignPublicKey key, SemVer current);

  // A check of the feed, in two halves so that the wait on the network runs
  // apart from the reading. fetch_feed: one GET of the configured address,
  // failing when the feed cannot be fetched. read_feed: the update when the
  // fetched feed offers a version newer than the application's for this
  // platform, nothing when it does not, an error when it cannot be read.
  Result<std::string> fetch_feed();
  Result<std::optional<UpdateInfo>> read_feed(std::string_view feed) const;

  // One GET of the package address with "Accept: application/octet-stream";
  // any answer status outside 200 to 299 is an error. The whole body, kept
  // in memory; `on_chunk` hears of each piece, `on_done` of the end.
  Result<std::string> download(const UpdateInfo& update, const ChunkFn& on_chunk, const DownloadDoneFn& on_done);

  // Verifies the update's signature over `package` (nothing is written on a
  // mismatch), writes the installer to the temporary folder, starts it
  // detached and ends the application with status 0. Returns only with an
  // error.
  Status install(const UpdateInfo& update, std::string_view package);

  // The signature check of install, on its own.
  Status verify(const UpdateInfo& update, std::string_view package) const;

 private:
  AppHandle app_;
  MinisignPublicKey key_;
  SemVer current_;
  std::string user_agent_;  // a "User-Agent: ..." header line
  HttpClient http_;

  // GETs `url` with the header "Accept: <accept>" and collects the whole body
  // in memory, telling `on_chunk` of each piece. Fails when the transfer
  // fails or stalls, and for any answer status outside 200 to 299.
  Result<std::string> get(const std::string& url, const std::string& accept, const ChunkFn& on_chunk = {});
};

class UpdaterPlugin : public Plugin {
 public:
  std::string name() const override { return "updater"; }

  // Obtains an updater configured from the application's updater settings
  // (feed address, public key) and version. Fails when the public key is
  // empty or does not decode to a minisign public key, when no feed address
  // is set, and when the application's version is not a semantic version.
  Result<std::unique_ptr<Updater>> updater(const AppHandle& app) const;
};

}  // namespace qm
