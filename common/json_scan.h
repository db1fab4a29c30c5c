// One pass over a JSON text that checks it strictly (exactly what the JSON
// library's parser accepts) and reports what it holds to a reader of events,
// in time linear in the text whatever its shape: no allocation per value, no
// call through a virtual table, texts reported where they lie in the input
// and decoded only by a reader that wants them.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace qm {

// A text value or member name as written between its quotes, already
// checked (well-formed UTF-8, valid escapes, paired surrogates).
struct JsonTextToken {
  std::string_view raw;
  bool escaped = false;  // holds at least one backslash escape

  // The text it stands for.
  std::string decoded() const;
  // Whether the text it stands for is `s`.
  bool is(std::string_view s) const;
};

// A number as written, already checked: within the grammar and, when read
// as a double, finite.
struct JsonNumberToken {
  std::string_view text;
  bool integer = false;  // no fraction and no exponent
};

// The double a checked number stands for, rounded as strtod rounds it
// (whatever the process's locale); infinite when it is too large.
double json_number_as_double(std::string_view text);

namespace json_scan_internal {
// Past the closing quote of the text whose opening quote is just before `p`,
// or null when the text is cut short or not a valid JSON text.
const char* skip_text(const char* p, const char* end, bool* escaped);
// Past the number starting at `p`, or null when it is not a valid number.
const char* skip_number(const char* p, const char* end, bool* integer);

inline const char* skip_space(const char* p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}
inline bool at_word(const char* p, const char* end, const char* word, size_t n) {
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, word, n) == 0;
}
}  // namespace json_scan_internal

// Reads `text` as exactly one JSON value (a UTF-8 byte-order mark before it
// is skipped and a NUL byte after it ends the text, as the JSON library has
// it) and reports it to `events`, which
// offers null(), boolean(bool), number(const JsonNumberToken&),
// string(const JsonTextToken&), key(const JsonTextToken&), start_object(),
// end_object(), start_array() and end_array(). Answers whether the text is
// valid; when it is not, the events already reported mean nothing. Nesting
// has no bound here (the containers open are kept in one byte each, not on
// the call stack): bounding what is built is the reader's business.
template <class Events>
bool scan_json(std::string_view text, Events& events) {
  using namespace json_scan_internal;
  const char* p = text.data();
  const char* const end = p + text.size();
  if (at_word(p, end, "\xEF\xBB\xBF", 3)) p += 3;
  // The containers open, innermost last: '{' or '['.
  std::string open;
  // The grammar as three states a jump apart, so that nesting costs no
  // call stack: a value, a member's name, and what follows a value.
value:
  p = skip_space(p, end);
  if (p == end) return false;
  switch (*p) {
    case '{':
      events.start_object();
      p = skip_space(p + 1, end);
      if (p != end && *p == '}') {
        ++p;
        events.end_object();
        goto after_value;
      }
      open.push_back('{');
      goto member;
    case '[':
      events.start_array();
      p = skip_space(p + 1, end);
      if (p != end && *p == ']') {
        ++p;
        events.end_array();
        goto after_value;
      }
      open.push_back('[');
      goto value;
    case '"': {
      bool escaped = false;
      const char* close = skip_text(p + 1, end, &escaped);
      if (!close) return false;
      events.string(JsonTextToken{std::string_view(p + 1, static_cast<size_t>(close - p - 1)), escaped});
      p = close + 1;
      goto after_value;
    }
    case 't':
      if (!at_word(p, end, "true", 4)) return false;
      p += 4;
      events.boolean(true);
      goto after_value;
    case 'f':
      if (!at_word(p, end, "false", 5)) return false;
      p += 5;
      events.boolean(false);
      goto after_value;
    case 'n':
      if (!at_word(p, end, "null", 4)) return false;
      p += 4;
      events.null();
      goto after_value;
    default: {
      bool integer = false;
      const char* past = skip_number(p, end, &integer);
      if (!past) return false;
      events.number(JsonNumberToken{std::string_view(p, static_cast<size_t>(past - p)), integer});
      p = past;
      goto after_value;
    }
  }
member:
  p = skip_space(p, end);
  if (p == end || *p != '"') return false;
  {
    bool escaped = false;
    const char* close = skip_text(p + 1, end, &escaped);
    if (!close) return false;
    events.key(JsonTextToken{std::string_view(p + 1, static_cast<size_t>(close - p - 1)), escaped});
    p = skip_space(close + 1, end);
  }
  if (p == end || *p != ':') return false;
  ++p;
  goto value;
after_value:
  p = skip_space(p, end);
  // After the value, only white space; as the JSON library has it, a NUL
  // byte ends the input there.
  if (open.empty()) return p == end || *p == '\0';
  if (p == end) return false;
  if (open.back() == '{') {
    if (*p == ',') {
      ++p;
      goto member;
    }
    if (*p != '}') return false;
    ++p;
    open.pop_back();
    events.end_object();
    goto after_value;
  }
  if (*p == ',') {
    ++p;
    goto value;
  }
  if (*p != ']') return false;
  ++p;
  open.pop_back();
  events.end_array();
  goto after_value;
}

}  // namespace qm
