// The update feed ("latest.json"):
//   {"version", "notes", "pub_date",
//    "platforms": {"linux-x86_64": {"url", "signature"}, ...}}
// where "signature" is base64 of a minisign signature file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "framework/updater/semver.h"

namespace qm {

// The feed's platform key of this build.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// An update that the feed offers for this platform.
struct UpdateInfo {
  std::string version;       // as the feed writes it
  std::string download_url;  // the package
  std::string signature;     // base64 of the minisign signature file
};

// Reads a feed document. Nothing when its version is not newer than
// `current`; the package of `platform` when it is. Fails for a document that
// is not a JSON object with a text "version" in semantic-version form, and
// for a newer version without a package (text "url" and "signature") for
// `platform`.
Result<std::optional<UpdateInfo>> read_update_feed(std::string_view body, const SemVer& current,
                                                   std::string_view platform = kUpdatePlatform);

}  // namespace qm
