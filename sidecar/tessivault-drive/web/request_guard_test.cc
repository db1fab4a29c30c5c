/*
 * Tests request_allowed with a table of header sets, each one built into a bare httplib request
 * and judged against port 4242.
 */
#include "sidecar/tessivault-drive/web/request_guard.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace tessivault {
namespace {

TEST(RequestAllowed, JudgesHostOriginAndFetchSite) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // One row: a label printed on failure, the headers to add, and the expected verdict.
  struct Case {
    const char* what;
    H headers;
    bool allowed;
  };
  const std::string host = "127.0.0.1:4242";
  const std::string own = "http://127.0.0.1:4242";
  // The rows cover a missing or duplicate Host, a wrong port or host name, foreign, null or https
  // origins, and cross-site and same-site fetches; the last row checks that header names match in
  // any case.
  const Case cases[] = {
      {"plain client", {{"Host", host}}, true},
      {"own form post", {{"Host", host}, {"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"typed address", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, true},
      {"no host", {}, false},
      {"other port", {{"Host", "127.0.0.1:4243"}}, false},
      {"host without port", {{"Host", "127.0.0.1"}}, false},
      {"rebound name", {{"Host", "evil.example:4242"}}, false},
      {"localhost", {{"Host", "localhost:4242"}}, false},
      {"two hosts", {{"Host", host}, {"Host", "evil.example"}}, false},
      {"cross-site origin", {{"Host", host}, {"Origin", "https://evil.example"}}, false},
      {"null origin", {{"Host", host}, {"Origin", "null"}}, false},
      {"other local port", {{"Host", host}, {"Origin", "http://127.0.0.1:8080"}}, false},
      {"https scheme", {{"Host", host}, {"Origin", "https://127.0.0.1:4242"}}, false},
      {"cross-site fetch", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"same-site fetch", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"header names in any case", {{"host", host}, {"origin", own}}, true},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    // emplace keeps repeated names, so the two-hosts row yields two Host values.
    for (const auto& [k, v] : c.headers) req.headers.emplace(k, v);
    EXPECT_EQ(request_allowed(req, 4242), c.allowed) << c.what;
  }
}

}  // namespace
}  // namespace tessivault
