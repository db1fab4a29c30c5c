/*
 * Parses form values. parse_url_encoded splits on "&" and the first "=", and unescape turns "+"
 * into a blank and %XX into one byte. Form reads the body for POST, PUT and PATCH according to its
 * media type, then appends the query's pairs. Because value returns the first match, the body's
 * value wins over the query's.
 */
#include "sidecar/tessivault-drive/web/form_values.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace tessivault {
namespace {

// Returns the value of one hex digit in either case, and -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value; nothing when an escape is malformed.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two characters must follow the "%". For "%4" (size 2) at i = 0, i + 2 is 2, which is not
      // below the size, so the escape is rejected.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", hi 2 and lo 15 give 47, the byte for "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The media type of a Content-Type value: before any ";", trimmed, lower case.
std::string media_type(std::string_view content_type) {
  // With no ";", find gives npos and substr keeps the whole value.
  auto semi = content_type.find(';');
  std::string_view t = content_type.substr(0, semi);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // Lower-casing lets "Application/X-WWW-Form-Urlencoded; charset=utf-8" match as well.
  return lower_ascii(t);
}

}  // namespace

UrlEncoded parse_url_encoded(std::string_view text) {
  UrlEncoded result;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // After the last pair, text becomes empty, which ends the loop.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Skips empty pairs, such as the one between the two signs of "&&".
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A pair without "=" is a name with an empty value, so "b" reads as b = "".
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto n = unescape(name);
    auto v = unescape(value);
    // Only the bad pair is dropped; reading goes on with the next pair.
    if (!n || !v) {
      result.ok = false;
      continue;
    }
    result.pairs.emplace_back(std::move(*n), std::move(*v));
  }
  return result;
}

Form::Form(const httplib::Request& req) {
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    std::string type = media_type(req.get_header_value("Content-Type"));
    if (type == "application/x-www-form-urlencoded") {
      UrlEncoded body = parse_url_encoded(req.body);
      ok_ = ok_ && body.ok;
      pairs_ = std::move(body.pairs);
    } else if (type == "multipart/form-data") {
      // Only parts without a file name count as plain fields; uploaded files are left out.
      for (const auto& [name, part] : req.files) {
        if (part.filename.empty()) pairs_.emplace_back(name, part.content);
      }
    }
  }
  // The query is read for every method, after the body, so its pairs always come second.
  auto q = req.target.find('?');
  if (q != std::string::npos) {
    UrlEncoded query = parse_url_encoded(std::string_view(req.target).substr(q + 1));
    ok_ = ok_ && query.ok;
    for (auto& p : query.pairs) pairs_.push_back(std::move(p));
  }
}

std::string Form::value(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return "";
}

}  // namespace tessivault
