// Form values of a request to the loopback servers: a form-encoded body and
// the URL's query, the body's value first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
}

namespace tessivault {

// The name-value pairs of an "application/x-www-form-urlencoded" text, in
// order. Pairs are separated by "&" (empty ones skipped), a name from its
// value by the first "="; "+" reads as a blank and "%XX" as the byte XX. A
// pair with a malformed escape is left out and makes `ok` false; the other
// pairs are still read.
struct UrlEncoded {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool ok = true;
};
UrlEncoded parse_url_encoded(std::string_view text);

// The form of one request.
class Form {
 public:
  // Reads the body when the method is POST, PUT or PATCH and its content type
  // is "application/x-www-form-urlencoded" (or the plain fields of a
  // multipart/form-data body), then the query of the request target. `ok()`
  // is false when either holds a malformed escape.
  explicit Form(const httplib::Request& req);

  bool ok() const { return ok_; }

  // The first value of `name`: the body's before the query's; "" when absent.
  std::string value(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;  // body first
  bool ok_ = true;
};

}  // namespace tessivault
