#include "framework/plugins/updater.h"

#include "framework/updater/installer.h"

namespace qm {

Updater::Updater(AppHandle app, MinisignPublicKey key, SemVer current)
    : app_(std::move(app)),
      key_(key),
      current_(std::move(current)),
      http_(app_.config().product_name + "/" + app_.config().version) {}

Result<std::optional<UpdateInfo>> Updater::check() {
  auto body = http_.get(app_.config().updater.endpoint, "application/json");
  if (!body.ok()) return Err(body.error());
  return read_update_feed(*body, current_);
}

Result<std::string> Updater::download(const UpdateInfo& update, const ChunkFn& on_chunk,
                                      const DownloadDoneFn& on_done) {
  auto body = http_.get(update.download_url, "application/octet-stream", on_chunk);
  if (body.ok() && on_done) on_done();
  return body;
}

Status Updater::verify(const UpdateInfo& update, std::string_view package) const {
  auto sig = decode_minisign_signature(update.signature);
  if (!sig.ok()) return Err(sig.error());
  return minisign_verify(key_, *sig, package);
}

Status Updater::install(const UpdateInfo& update, std::string_view package) {
  if (Status st = verify(update, package); !st.ok()) return st;
  auto installer = write_installer(package, app_.config().identifier + "-installer");
  if (!installer.ok()) return Err(installer.error());
  if (Status st = start_installer(*installer); !st.ok()) return st;
  app_.exit(0);
}

Status Updater::download_and_install(const UpdateInfo& update, const ChunkFn& on_chunk,
                                     const DownloadDoneFn& on_done) {
  auto package = download(update, on_chunk, on_done);
  if (!package.ok()) return Err(package.error());
  return install(update, *package);
}

Result<std::unique_ptr<Updater>> UpdaterPlugin::updater(const AppHandle& app) const {
  const AppConfig& config = app.config();
  auto key = decode_minisign_public_key(config.updater.pubkey);
  if (!key.ok()) return Err(key.error());
  if (config.updater.endpoint.empty()) return Err("no update feed address is configured");
  auto current = parse_semver(config.version);
  if (!current.ok()) return Err(current.error());
  return std::make_unique<Updater>(app, *key, std::move(*current));
}

}  // namespace qm
