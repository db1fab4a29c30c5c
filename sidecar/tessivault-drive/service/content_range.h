// The value of an HTTP "Content-Range" header of a partial answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivault {

// "bytes <first>-<last>/<total>", total "*" when the sender does not know it.
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;              // inclusive
  std::optional<int64_t> total;  // nothing for "*"
};

// Parses a header value of the form above (0 <= first <= last); nothing for
// any other value, "bytes */<total>" of a refusal included. A last position
// at or past the total is accepted: some servers echo the asked end.
std::optional<ContentRange> parse_content_range(std::string_view value);

// Why a reply of a download URL is not of the object the listing gave
// `object_size` bytes (0 or less: not known), or "" when nothing says so: a
// Content-Range total, or the length of a whole answer (200), that differs.
std::string changed_object_reason(long status, const std::string& content_range,
                                  std::optional<uint64_t> content_length, int64_t object_size);

}  // namespace tessivault
