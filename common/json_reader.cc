#include "common/json_reader.h"

namespace qm {

bool BoundedJsonBuilder::key(string_t& name) {
  if (skipping_ > 0) return true;
  if (open_.size() == 1 && keep_top_member_ && !keep_top_member_(name)) {
    skip_next_ = true;
    return true;
  }
  key_ = std::move(name);
  return true;
}

bool BoundedJsonBuilder::value(Json v) {
  if (skipping_ > 0) return true;
  if (skip_next_) {
    skip_next_ = false;
    return true;
  }
  place(std::move(v));
  return true;
}

bool BoundedJsonBuilder::open(Json::value_t type) {
  if (skipping_ > 0 || skip_next_) {
    skip_next_ = false;
    ++skipping_;
    return true;
  }
  if (static_cast<int>(open_.size()) >= max_depth_) {
    place(Json(Json::value_t::discarded));
    ++cuts_;
    skipping_ = 1;
    return true;
  }
  // A container only grows while it is innermost, so the addresses of the
  // open ones stay valid.
  open_.push_back(place(Json(type)));
  return true;
}

bool BoundedJsonBuilder::close() {
  if (skipping_ > 0) {
    --skipping_;
    return true;
  }
  open_.pop_back();
  return true;
}

Json* BoundedJsonBuilder::place(Json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Json& into = *open_.back();
  if (into.is_array()) {
    into.push_back(std::move(v));
    return &into.back();
  }
  // A repeated name keeps its first place and takes the last value.
  Json& slot = into[std::move(key_)];
  slot = std::move(v);
  return &slot;
}

Result<Json> read_json(std::string_view text, int max_depth) {
  BoundedJsonBuilder builder(max_depth);
  if (!Json::sax_parse(text, &builder)) return Err("not valid JSON");
  if (builder.cuts() > 0) return Err("nested more than " + std::to_string(max_depth) + " levels deep");
  return std::move(builder.result());
}

}  // namespace qm
