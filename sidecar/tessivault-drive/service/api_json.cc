// JSON forms of the asset service's records and the query escaping of its URLs.
#include "common/lossy_utf8.h"
#include "sidecar/tessivault-drive/service/api_json.h"
#include "sidecar/tessivault-drive/service/json_fields.h"

namespace tessivault {
namespace {

// The value of the four hex digits at text[i], or -1.
int hex4(const std::string& text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// `text` with every escape of a lone UTF-16 surrogate (one that is not half
// of a pair) turned into the escape of U+FFFD.
std::string replace_lone_surrogates(std::string text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      ++i;  // another escape: its letter is no escape of its own
      continue;
    }
    const int v = hex4(text, i + 2);
    if (v < 0) continue;
    if (v >= 0xD800 && v <= 0xDBFF && text.compare(i + 6, 2, "\\u") == 0) {
      if (int w = hex4(text, i + 8); w >= 0xDC00 && w <= 0xDFFF) {
        i += 11;  // a pair
        continue;
      }
    }
    if (v >= 0xD800 && v <= 0xDFFF) text.replace(i + 2, 4, "FFFD");
    i += 5;
  }
  return text;
}

}  // namespace

Json entry_to_json(const Entry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["is_dir"] = e.is_dir;
  j["size"] = e.size;
  j["mtime"] = e.mtime;
  if (!e.asset_id.empty()) j["asset_id"] = e.asset_id;
  if (!e.cdn_url.empty()) j["cdn_url"] = e.cdn_url;
  return j;
}

qm::Result<Entry> entry_from_json(const Json& j) {
  Entry e;
  QM_RETURN_IF_ERROR(expect_object(j, "Entry"));
  QM_RETURN_IF_ERROR(first_error({read_field(j, "name", e.name), read_field(j, "is_dir", e.is_dir),
                                  read_field(j, "size", e.size), read_field(j, "mtime", e.mtime),
                                  read_field(j, "asset_id", e.asset_id),
                                  read_field(j, "cdn_url", e.cdn_url)}));
  return e;
}

qm::Result<std::vector<Entry>> decode_entries(std::string_view body) {
  // A name that is not valid Unicode must not fail its whole folder: each bad
  // sequence of bytes, and each lone surrogate escape, reads as U+FFFD.
  QM_ASSIGN_OR_RETURN(Json j, parse_json(replace_lone_surrogates(qm::lossy_utf8(body))));
  std::vector<Entry> entries;
  if (j.is_null()) return entries;
  if (!j.is_array()) {
    return qm::Err(std::string("json: cannot decode ") + j.type_name() + " into []Entry");
  }
  entries.reserve(j.size());
  for (const Json& item : j) {
    QM_ASSIGN_OR_RETURN(Entry e, entry_from_json(item));
    entries.push_back(std::move(e));
  }
  return entries;
}

Json quota_to_json(const StorageQuota& q) {
  Json j = Json::object();
  j["quota_bytes"] = q.quota_bytes;
  j["used_bytes"] = q.used_bytes;
  return j;
}

qm::Result<StorageQuota> decode_quota(std::string_view body) {
  QM_ASSIGN_OR_RETURN(Json j, parse_record(body, "StorageQuota"));
  StorageQuota q;
  QM_RETURN_IF_ERROR(first_error(
      {read_field(j, "quota_bytes", q.quota_bytes), read_field(j, "used_bytes", q.used_bytes)}));
  return q;
}

std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tessivault
