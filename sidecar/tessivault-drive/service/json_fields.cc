#include "sidecar/tessivault-drive/service/json_fields.h"

#include <limits>

namespace tessivault {
namespace {

qm::Status TypeError(const Json& value, const char* key, const char* want) {
  return qm::Err(std::string("json: cannot decode ") + value.type_name() + " into \"" + key +
                 "\" of type " + want);
}

// The member, or nullptr when it is missing or null.
const Json* Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

qm::Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return qm::Err(e.what());
  }
}

qm::Status ReadField(const Json& obj, const char* key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return qm::Status::Ok();
  if (!v->is_string()) return TypeError(*v, key, "string");
  out = v->get_ref<const std::string&>();
  return qm::Status::Ok();
}

qm::Status ReadField(const Json& obj, const char* key, bool& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return qm::Status::Ok();
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  out = v->get<bool>();
  return qm::Status::Ok();
}

qm::Status ReadField(const Json& obj, const char* key, int64_t& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return qm::Status::Ok();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(*v, key, "int64 (out of range)");
    }
    out = static_cast<int64_t>(u);
    return qm::Status::Ok();
  }
  if (!v->is_number_integer()) return TypeError(*v, key, "int64");
  out = v->get<int64_t>();
  return qm::Status::Ok();
}

qm::Status ReadField(const Json& obj, const char* key, std::vector<std::string>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) {
    if (obj.contains(key)) out.clear();  // null empties the list
    return qm::Status::Ok();
  }
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return TypeError(item, key, "string");
    }
  }
  out = std::move(items);
  return qm::Status::Ok();
}

qm::Status ExpectObject(const Json& j, const char* what) {
  if (j.is_object() || j.is_null()) return qm::Status::Ok();
  return qm::Err(std::string("json: cannot decode ") + j.type_name() + " into " + what);
}

qm::Result<Json> ParseRecord(std::string_view text, const char* what) {
  qm::Result<Json> j = ParseJson(text);
  if (!j.ok()) return j;
  if (qm::Status st = ExpectObject(*j, what); !st.ok()) return qm::Err(st.error());
  return j;
}

qm::Status FirstError(std::initializer_list<qm::Status> results) {
  for (const qm::Status& st : results) {
    if (!st.ok()) return st;
  }
  return qm::Status::Ok();
}

}  // namespace tessivault
