// The asset service's JSON: folder-listing entries, the storage quota, and
// the escaping of a listing's query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tessivault {

using qm::Json;

// One item of a folder listing, as the asset service sends it.
struct Entry {
  std::string name;      // name within its folder (no slashes)
  bool is_dir = false;   // true for a folder
  int64_t size = 0;      // bytes (files)
  int64_t mtime = 0;     // Unix seconds; 0 or less means unknown
  std::string asset_id;  // names the asset's copy in the asset cache; may be empty
  std::string cdn_url;   // absolute download URL; files without it cannot be read

  bool operator==(const Entry&) const = default;
};

// The reply of the storage request.
struct StorageQuota {
  int64_t quota_bytes = 0;  // 0 or less means no quota
  int64_t used_bytes = 0;

  bool operator==(const StorageQuota&) const = default;
};

// The JSON object of an entry: keys "name", "is_dir", "size", "mtime", then
// "asset_id" and "cdn_url" only when not empty.
Json entry_to_json(const Entry& e);

// Reads an entry from a JSON object: unknown keys are ignored, missing keys
// (and JSON null values) stay zero or empty, a JSON null is an empty entry.
// A value of the wrong type (a string for "is_dir", a non-integer "size", ...)
// or a non-object is an error.
qm::Result<Entry> entry_from_json(const Json& j);

// Decodes a listing body: a JSON array of entries, or JSON null for none. Any
// element that does not decode fails the whole listing (no partial list).
// Texts that are not valid Unicode are no such failure: each invalid UTF-8
// sequence (as qm::lossy_utf8 counts them) and each escape of a lone UTF-16
// surrogate becomes U+FFFD.
qm::Result<std::vector<Entry>> decode_entries(std::string_view body);

// The JSON object {"quota_bytes", "used_bytes"}.
Json quota_to_json(const StorageQuota& q);

// Reads a quota body with the same rules as entry_from_json.
qm::Result<StorageQuota> decode_quota(std::string_view body);

// Escapes `s` as a form query component: letters, digits, "-", "_", ".", "~"
// are kept, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string query_escape(std::string_view s);

}  // namespace tessivault
