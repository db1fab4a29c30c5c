/*
 * Carries out one update attempt. The plugin builds an Updater from the application config and
 * fails early on a bad key, a missing feed address or a non-semantic version. fetch_feed and
 * download both go through get, one GET on a shared HttpClient sending a User-Agent of product
 * name and version. install calls verify before writing or starting the installer, then exits the
 * application.
 */
#include "framework/plugins/updater.h"

#include "framework/updater/installer.h"

namespace qm {
namespace {

// No overall time limit (a package may be large on a slow line), but a
// connection that stalls must not hold the update loop forever.
HttpClientOptions update_http_options() {
  // 30 s to connect. The low-speed pair is what ends a stalled transfer, since no overall limit is
  // set.
  HttpClientOptions options;
  options.connect_timeout_ms = 30'000;
  options.low_speed_bytes = 1;
  options.low_speed_seconds = 120;
  return options;
}

}  // namespace

Updater::Updater(AppHandle app, MinisignPublicKey key, SemVer current)
    : app_(std::move(app)),
      key_(key),
      current_(std::move(current)),
      user_agent_("User-Agent: " + app_.config().product_name + "/" + app_.config().version),
      http_(update_http_options()) {}

Result<std::string> Updater::get(const std::string& url, const std::string& accept, const ChunkFn& on_chunk) {
  HttpRequest req;
  req.url = url;
  req.headers = {"Accept: " + accept, user_agent_};
  std::string body;
  std::optional<uint64_t> content_length;
  HttpReplySink sink;
  // start runs before any data, so content_length is known when the first chunk is reported.
  sink.start = [&](const HttpReply& reply) -> Status {
    content_length = reply.content_length;
    return Status::Ok();
  };
  sink.data = [&](std::string_view chunk) -> Result<bool> {
    body.append(chunk);
    // on_chunk gets each piece's own length, not a running total; callers add them up for
    // progress.
    if (on_chunk) on_chunk(chunk.size(), content_length);
    return true;
  };
  QM_ASSIGN_OR_RETURN(auto reply, http_.perform(req, sink));
  // The status is checked only after the whole body is read; a 404 gives "<url> answered status
  // 404" and the body is dropped.
  if (reply.status < 200 || reply.status > 299) {
    return Err(url + " answered status " + std::to_string(reply.status));
  }
  return body;
}

Result<std::string> Updater::fetch_feed() { return get(app_.config().updater.endpoint, "application/json"); }

Result<std::optional<UpdateInfo>> Updater::read_feed(std::string_view feed) const {
  return read_update_feed(feed, current_);
}

Result<std::string> Updater::download(const UpdateInfo& update, const ChunkFn& on_chunk,
                                      const DownloadDoneFn& on_done) {
  auto body = get(update.download_url, "application/octet-stream", on_chunk);
  // on_done is called only when the download succeeded.
  if (body.ok() && on_done) on_done();
  return body;
}

Status Updater::verify(const UpdateInfo& update, std::string_view package) const {
  QM_ASSIGN_OR_RETURN(auto sig, decode_minisign_signature(update.signature));
  return minisign_verify(key_, sig, package);
}

Status Updater::install(const UpdateInfo& update, std::string_view package) {
  // A signature mismatch returns here, before any installer file is written.
  if (Status st = verify(update, package); !st.ok()) return st;
  QM_ASSIGN_OR_RETURN(auto installer, write_installer(package, app_.config().identifier + "-installer"));
  if (Status st = start_installer(installer); !st.ok()) return st;
  app_.exit(0);
}

Result<std::unique_ptr<Updater>> UpdaterPlugin::updater(const AppHandle& app) const {
  const AppConfig& config = app.config();
  // The key is checked first, so a bad key is reported even when the feed address is also missing.
  QM_ASSIGN_OR_RETURN(auto key, decode_minisign_public_key(config.updater.pubkey));
  if (config.updater.endpoint.empty()) return Err("no update feed address is configured");
  QM_ASSIGN_OR_RETURN(auto current, parse_semver(config.version));
  return std::make_unique<Updater>(app, key, std::move(current));
}

}  // namespace qm
