// The multipart/form-data body of an upload: the file's bytes framed by a
// head and a tail, so the bytes are sent from where they are, never copied
// into a body of their own.
#pragma once

#include <string>
#include <string_view>

namespace tessivault {

// The body is head, then the file's bytes, then tail.
struct UploadForm {
  std::string content_type;  // "multipart/form-data; boundary=<boundary>"
  std::string head;
  std::string tail;
};

// Frames a body with `boundary`: first the file part (form field "file",
// file name `filename`, content type "application/octet-stream", content
// the file's bytes), then the text field "dir" with `dir`, then the closing
// boundary. In the quoted file name a backslash and a double quote are
// escaped with a backslash, a carriage return and a line feed are written as
// "%0D" and "%0A", so no name can break out of its header line.
UploadForm build_upload_form(std::string_view boundary, std::string_view dir, std::string_view filename);

// A fresh random boundary: 60 hex characters.
std::string random_boundary();

}  // namespace tessivault
