// The Unicode White_Space property over UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing White_Space code points. `text` must
// be valid UTF-8 (for example the output of lossy_utf8).
std::string_view trim_unicode(std::string_view text);

// The non-empty fields of `text` separated by runs of White_Space.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

}  // namespace qm
