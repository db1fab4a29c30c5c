// Web origins (scheme, host and port) of page addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The origin of `url` as "scheme://host:port" with the scheme and host in
// lower case and the default port filled in, or nothing for an address
// without a host (about:blank, data:, the built-in scheme).
std::optional<std::string> origin_of(std::string_view url);

// True when `url`'s origin equals `origin`'s (both normalised).
bool same_origin(std::string_view url, std::string_view origin);

}  // namespace qm
