/*
 * Builds the multipart text around an upload's file bytes: head opens the file part, tail closes
 * it and adds the dir field, and random_boundary supplies the separator.
 */
#include "sidecar/tessivault-drive/service/upload_form.h"

#include "common/random_bytes.h"

namespace tessivault {
namespace {

std::string escape_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // E.g. the name a"b followed by a line feed becomes a\"b%0A.
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

UploadForm build_upload_form(std::string_view boundary, std::string_view dir, std::string_view filename) {
  UploadForm form;
  form.content_type = "multipart/form-data; boundary=" + std::string(boundary);
  std::string& h = form.head;
  h += "--";
  h += boundary;
  h += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  h += escape_quoted(filename);
  h += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string& t = form.tail;
  // The leading CRLF ends the file's bytes; the final boundary gets a trailing -- to close the
  // body.
  t += "\r\n--";
  t += boundary;
  t += "\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\n";
  t += dir;
  t += "\r\n--";
  t += boundary;
  t += "--\r\n";
  return form;
}

std::string random_boundary() {
  qm::init_sodium();
  return qm::random_hex(30);
}

}  // namespace tessivault
