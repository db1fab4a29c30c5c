/*
 * Tests form parsing in two ways. A table of texts for parse_url_encoded lists the pairs and ok
 * flag each must give. Form is then built from hand-made requests to check body-before-query
 * order, the content-type check and malformed escapes.
 */
#include "sidecar/tessivault-drive/web/form_values.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace tessivault {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseUrlEncoded, DecodesPairsInOrder) {
  struct Case {
    std::string text;
    Pairs pairs;
    bool ok;
  };
  // Each malformed case drops only its own pair: "%zz" has no hex digits, "%4" is too short, and
  // "%=1" has fewer than two characters after "%".
  const Case cases[] = {
      {"", {}, true},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, true},
      {"a=x+y%2Fz&&b", {{"a", "x y/z"}, {"b", ""}}, true},
      {"k=a=b", {{"k", "a=b"}}, true},
      {"p=%E2%9C%85", {{"p", "\xE2\x9C\x85"}}, true},
      {"a=%zz&b=2", {{"b", "2"}}, false},
      {"a=%4", {}, false},
      {"%=1&c=3", {{"c", "3"}}, false},
  };
  for (const auto& c : cases) {
    UrlEncoded got = parse_url_encoded(c.text);
    EXPECT_EQ(got.pairs, c.pairs) << c.text;
    EXPECT_EQ(got.ok, c.ok) << c.text;
  }
}

// Builds a request as a handler would receive it. An empty content type leaves the header unset.
httplib::Request request(std::string method, std::string target, std::string content_type,
                         std::string body) {
  httplib::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  if (!content_type.empty()) req.set_header("Content-Type", content_type);
  req.body = std::move(body);
  return req;
}

TEST(Form, BodyValueComesBeforeTheQuery) {
  Form form(request("POST", "/save?token=q&api_url=u", "application/x-www-form-urlencoded",
                    "token=b&local_folder=l"));
  EXPECT_TRUE(form.ok());
  EXPECT_EQ(form.value("token"), "b");
  EXPECT_EQ(form.value("local_folder"), "l");
  EXPECT_EQ(form.value("api_url"), "u");
  EXPECT_EQ(form.value("missing"), "");
}

TEST(Form, BodyIsReadOnlyWhenFormEncoded) {
  Form plain(request("POST", "/pin", "text/plain", "path=/a/b"));
  EXPECT_EQ(plain.value("path"), "");
  Form with_params(request("POST", "/pin", "Application/X-WWW-Form-Urlencoded; charset=utf-8",
                           "path=/a/b"));
  EXPECT_EQ(with_params.value("path"), "/a/b");
  // The body of a GET is ignored even when it is form-encoded, so only the query's value is seen.
  Form get(request("GET", "/pin?path=/q", "application/x-www-form-urlencoded", "path=/a/b"));
  EXPECT_EQ(get.value("path"), "/q");
}

TEST(Form, MalformedEscapeInBodyOrQueryIsNotOk) {
  EXPECT_FALSE(Form(request("POST", "/save", "application/x-www-form-urlencoded", "a=%G1")).ok());
  // With no content type the body is skipped. The query's lone "%" is what makes the form not ok.
  EXPECT_FALSE(Form(request("POST", "/save?a=%", "", "")).ok());
  // "x=%" is dropped, but "action=pin" after it is still read.
  Form partial(request("POST", "/pin?x=%&action=pin", "", ""));
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(partial.value("action"), "pin");
}

}  // namespace
}  // namespace tessivault
