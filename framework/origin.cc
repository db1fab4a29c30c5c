#include "framework/origin.h"

#include <glib.h>

namespace qm {

std::optional<std::string> origin_of(std::string_view url) {
  const std::string s(url);
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  std::optional<std::string> out;
  if (scheme && host && *host) {
    gchar* lower_scheme = g_ascii_strdown(scheme, -1);
    const std::string sc = lower_scheme;
    g_free(lower_scheme);
    gchar* h = g_ascii_strdown(host, -1);
    int port = g_uri_get_port(uri);
    if (port < 0) port = (sc == "https") ? 443 : (sc == "http") ? 80 : 0;
    out = sc + "://" + h + ":" + std::to_string(port);
    g_free(h);
  }
  g_uri_unref(uri);
  return out;
}

bool same_origin(std::string_view url, std::string_view origin) {
  const auto a = origin_of(url);
  const auto b = origin_of(origin);
  // An address without a host on either side never matches, even against itself.
  return a && b && *a == *b;
}

}  // namespace qm
