/*
 * Turns JSON text into values and copies single object members into typed fields, returning a
 * status instead of throwing. Each read_field looks its key up through member, which treats a
 * missing key and a JSON null alike, so the field keeps its earlier value; only a present member
 * of the wrong type fails. parse_record adds an object-or-null check after parsing, and
 * first_error folds several read results into one status.
 */
#include "sidecar/tessivault-drive/service/json_fields.h"

#include <limits>

namespace tessivault {
namespace {

qm::Status type_error(const Json& value, const char* key, const char* want) {
  // E.g. a string under "size" read as int64 gives: json: cannot decode string into "size" of type
  // int64.
  return qm::Err(std::string("json: cannot decode ") + value.type_name() + " into \"" + key +
                 "\" of type " + want);
}

// The member, or nullptr when it is missing or null.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

qm::Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Parser exceptions become an error result carrying the parser's message, so callers never see
    // an exception.
    return qm::Err(e.what());
  }
}

qm::Status read_field(const Json& obj, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return qm::Status::Ok();
  if (!v->is_string()) return type_error(*v, key, "string");
  out = v->get_ref<const std::string&>();
  return qm::Status::Ok();
}

qm::Status read_field(const Json& obj, const char* key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return qm::Status::Ok();
  if (!v->is_boolean()) return type_error(*v, key, "bool");
  out = v->get<bool>();
  return qm::Status::Ok();
}

qm::Status read_field(const Json& obj, const char* key, int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return qm::Status::Ok();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // Checked first because a non-negative integer may be held as unsigned; e.g.
    // 9223372036854775808 is one past the int64 maximum and fails rather than wrapping negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return type_error(*v, key, "int64 (out of range)");
    }
    out = static_cast<int64_t>(u);
    return qm::Status::Ok();
  }
  // A number with a fraction, such as 1.5, is not an integer and fails here.
  if (!v->is_number_integer()) return type_error(*v, key, "int64");
  out = v->get<int64_t>();
  return qm::Status::Ok();
}

qm::Status read_field(const Json& obj, const char* key, std::vector<std::string>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) {
    if (obj.contains(key)) out.clear();  // null empties the list
    return qm::Status::Ok();
  }
  if (!v->is_array()) return type_error(*v, key, "[]string");
  // Built aside so that a bad element leaves out unchanged: ["a", null] gives {"a", ""}, while
  // ["a", 1] fails and out stays as it was.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return type_error(item, key, "string");
    }
  }
  out = std::move(items);
  return qm::Status::Ok();
}

qm::Status expect_object(const Json& j, const char* what) {
  // Null passes, so parse_record accepts the text null as a record whose fields all stay
  // unchanged.
  if (j.is_object() || j.is_null()) return qm::Status::Ok();
  return qm::Err(std::string("json: cannot decode ") + j.type_name() + " into " + what);
}

qm::Result<Json> parse_record(std::string_view text, const char* what) {
  qm::Result<Json> j = parse_json(text);
  if (!j.ok()) return j;
  QM_RETURN_IF_ERROR(expect_object(*j, what));
  return j;
}

qm::Status first_error(std::initializer_list<qm::Status> results) {
  for (const qm::Status& st : results) {
    // Every status is computed before the call, so all the reads have already run; the first
    // failure in list order wins.
    if (!st.ok()) return st;
  }
  return qm::Status::Ok();
}

}  // namespace tessivault
