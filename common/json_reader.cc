#include "common/json_reader.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "common/json_scan.h"

namespace qm {
namespace {

// The value a checked number stands for, typed as the JSON library types
// it: an unsigned integer, else a signed one, else (too large for 64 bits,
// or with a fraction or an exponent) a double.
Json number_value(const JsonNumberToken& n) {
  if (n.integer) {
    const bool negative = n.text[0] == '-';
    const char* digits = n.text.data() + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    const auto r = std::from_chars(digits, n.text.data() + n.text.size(), magnitude);
    if (r.ec == std::errc()) {
      if (!negative) return Json(magnitude);
      if (magnitude <= uint64_t{1} << 63) return Json(static_cast<int64_t>(0 - magnitude));
    }
  }
  return Json(json_number_as_double(n.text));
}

// Builds one value from the scanner's events. The members and items of the
// containers still open wait on two stacks; a container is made when it
// closes, at its final size, so no value is ever copied or moved twice while
// its container grows.
class Builder {
 public:
  Builder(int max_depth, const std::function<bool(std::string_view)>& keep_top_member)
      : max_depth_(max_depth), keep_top_member_(keep_top_member) {}

  void null() { value(Json(nullptr)); }
  void boolean(bool v) { value(Json(v)); }
  void number(const JsonNumberToken& n) {
    if (!skipped()) place(number_value(n));
  }
  void string(const JsonTextToken& t) {
    if (!skipped()) place(Json(t.decoded()));
  }
  void key(const JsonTextToken& name) {
    if (skipping_ > 0) return;
    if (open_.size() == 1 && keep_top_member_ && !keep_top_member_(name_text(name))) {
      skip_next_ = true;
      return;
    }
    members_.emplace_back(name.decoded(), Json());
  }
  void start_object() { open(true); }
  void start_array() { open(false); }
  void end_object() { close(); }
  void end_array() { close(); }

  BoundedJson result() && { return BoundedJson{std::move(root_), cuts_}; }

 private:
  struct Open {
    bool object;
    size_t first;  // where its members (or items) start on their stack
  };

  std::string_view name_text(const JsonTextToken& name) {
    if (!name.escaped) return name.raw;
    scratch_ = name.decoded();
    return scratch_;
  }

  // Whether the value now reported is read past, unbuilt.
  bool skipped() {
    if (skipping_ > 0) return true;
    if (!skip_next_) return false;
    skip_next_ = false;
    return true;
  }

  void value(Json v) {
    if (!skipped()) place(std::move(v));
  }

  void open(bool object) {
    if (skipping_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skipping_;
      return;
    }
    if (static_cast<int>(open_.size()) >= max_depth_) {
      place(Json(Json::value_t::discarded));
      ++cuts_;
      skipping_ = 1;
      return;
    }
    open_.push_back(Open{object, object ? members_.size() : items_.size()});
  }

  void close() {
    if (skipping_ > 0) {
      --skipping_;
      return;
    }
    const Open o = open_.back();
    open_.pop_back();
    if (o.object) {
      Json v(Json::value_t::object);
      v.get_ref<Json::object_t&>().append_members(members_.begin() + static_cast<ptrdiff_t>(o.first), members_.end());
      members_.resize(o.first);
      place(std::move(v));
    } else {
      Json v(Json::value_t::array);
      v.get_ref<Json::array_t&>().assign(std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(o.first)),
                                         std::make_move_iterator(items_.end()));
      items_.resize(o.first);
      place(std::move(v));
    }
  }

  // Puts `v` where the next value goes.
  void place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().object) {
      members_.back().second = std::move(v);
    } else {
      items_.push_back(std::move(v));
    }
  }

  const int max_depth_;
  const std::function<bool(std::string_view)>& keep_top_member_;
  Json root_;
  std::vector<Open> open_;                              // containers being built, outermost first
  std::vector<std::pair<std::string, Json>> members_;  // members of the open objects, in order
  std::vector<Json> items_;                            // items of the open arrays, in order
  std::string scratch_;
  int skipping_ = 0;        // depth of containers being read past
  bool skip_next_ = false;  // the next value belongs to a refused member
  size_t cuts_ = 0;
};

}  // namespace

std::optional<BoundedJson> read_bounded_json(std::string_view text, int max_depth,
                                             const std::function<bool(std::string_view)>& keep_top_member) {
  Builder builder(max_depth, keep_top_member);
  if (!scan_json(text, builder)) return std::nullopt;
  return std::move(builder).result();
}

Result<Json> read_json(std::string_view text, int max_depth) {
  auto read = read_bounded_json(text, max_depth);
  if (!read) return Err("not valid JSON");
  if (read->cuts > 0) return Err("nested more than " + std::to_string(max_depth) + " levels deep");
  return std::move(read->value);
}

}  // namespace qm
