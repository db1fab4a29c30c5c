// Typed reads of JSON object members for the drive program's records, with
// the rules of its stored and received JSON: a missing member or a JSON null
// leaves the field as it is; a member of another type is an error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tessivault {

using qm::Json;

// Parses `text` as one JSON value (nothing but white space may follow).
// The error is the parser's message.
qm::Result<Json> parse_json(std::string_view text);

// Each reads member `key` of the object `obj` into `out`.
qm::Status read_field(const Json& obj, const char* key, std::string& out);
qm::Status read_field(const Json& obj, const char* key, bool& out);
// Only JSON integers that fit a signed 64-bit number are accepted.
qm::Status read_field(const Json& obj, const char* key, int64_t& out);
// An array of texts (a JSON null element gives "").
qm::Status read_field(const Json& obj, const char* key, std::vector<std::string>& out);

// Fails unless `j` is an object or null; `what` names the record in the error.
qm::Status expect_object(const Json& j, const char* what);

// Parses `text` as one record: a JSON object, or null for an empty record
// (read_field leaves every field of a null record as it is).
qm::Result<Json> parse_record(std::string_view text, const char* what);

// The first error of `results`, or success.
qm::Status first_error(std::initializer_list<qm::Status> results);

}  // namespace tessivault
