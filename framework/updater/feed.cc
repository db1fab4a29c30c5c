/*
 * Turns an update feed body into an offered update: it first compares the feed's version with the
 * current one, and only then picks this platform's package.
 */
#include "framework/updater/feed.h"

#include "common/json.h"
#include "common/json_reader.h"

namespace qm {

Result<std::optional<UpdateInfo>> read_update_feed(std::string_view body, const SemVer& current,
                                                   std::string_view platform) {
  // What is read lies at most three levels deep: anything deeper than the
  // bound is read past, not built.
  const auto read = read_bounded_json(body, kMaxJsonDepth);
  if (!read || !read->value.is_object()) return Err("the update feed is not a JSON object");
  const Json& feed = read->value;
  const auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) return Err("the update feed names no version");
  const std::string offered = version->get<std::string>();
  QM_ASSIGN_OR_RETURN(auto parsed, parse_semver(offered));
  // An equal or older version returns an empty offer before the platforms are looked at, so such a
  // feed needs no package for this platform; for example, 1.0.16 against a current 1.0.16 compares
  // to 0 and offers nothing.
  if (compare_semver(parsed, current) <= 0) return std::optional<UpdateInfo>();

  // Every shape fault from here on gives this one text, naming the platform that was asked for.
  const std::string missing = "the update feed has no package for " + std::string(platform);
  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return Err(missing);
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) return Err(missing);
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return Err(missing);
  }
  return std::optional<UpdateInfo>(UpdateInfo{offered, url->get<std::string>(), signature->get<std::string>()});
}

}  // namespace qm
