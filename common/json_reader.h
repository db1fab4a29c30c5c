// Reading JSON that comes from outside (a page's message, a stored file, a
// feed, another program's output) in time linear in its size whatever its
// shape, without building a value deeper than a fixed bound: a deep value is
// neither built, copied, written nor destroyed recursively.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace qm {

// How deeply a value read from outside may nest, its outermost container
// being level 1.
inline constexpr int kMaxJsonDepth = 128;

// Builds one value from the parser's events (Json::sax_parse). A container
// deeper than `max_depth` (the outermost value being at depth 1) is not
// built: it stands as a discarded value, and cuts() counts it. Members of
// the outermost object that `keep_top_member` refuses are read past without
// being built.
class BoundedJsonBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit BoundedJsonBuilder(int max_depth, std::function<bool(std::string_view)> keep_top_member = nullptr)
      : max_depth_(max_depth), keep_top_member_(std::move(keep_top_member)) {}

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t&) override { return value(Json(Json::value_t::discarded)); }
  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The value built; meaningful once sax_parse succeeded.
  Json& result() { return root_; }
  size_t cuts() const { return cuts_; }

 private:
  bool value(Json v);
  bool open(Json::value_t type);
  bool close();
  // Puts `v` where the next value goes; answers where it went.
  Json* place(Json v);

  const int max_depth_;
  const std::function<bool(std::string_view)> keep_top_member_;
  Json root_;
  std::vector<Json*> open_;  // containers being built, outermost first
  std::string key_;          // name of the member whose value comes next
  int skipping_ = 0;         // depth of containers being read past
  bool skip_next_ = false;   // the next value belongs to a refused member
  size_t cuts_ = 0;
};

// Reads `text` as exactly one strict JSON value. Fails with a reason when it
// is not JSON or nests deeper than `max_depth`.
Result<Json> read_json(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace qm
