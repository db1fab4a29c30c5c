// The file a whole-asset download is written into before it takes its place:
// hidden beside the final file, created exclusively, moved into place only
// once complete and never over anything that is there.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace tessivault {

class DownloadFile {
 public:
  // The size of the pieces the file is written in.
  static constexpr size_t kWriteSize = 1 << 20;

  // Creates the temporary file for the final file `path`, exclusively
  // (O_EXCL), permission 0600, in the same folder: "." + the final file's
  // name (its first 200 bytes) + ".tmp:" + six random characters. No asset
  // id and no name the syncer takes from the service may hold a ":", and the
  // syncer never uploads a name that begins with ".", so the name can never
  // be a cached asset, a pinned file or a file to upload. The error is
  // "<system message> (os error N)".
  static qm::Result<DownloadFile> create(const std::string& path);

  DownloadFile(DownloadFile&& o) noexcept;
  DownloadFile& operator=(DownloadFile&&) = delete;
  DownloadFile(const DownloadFile&) = delete;
  // Deletes the temporary file unless it was placed.
  ~DownloadFile();

  // Appends `data`. Bytes are gathered in memory and written in large
  // pieces (a network answer arrives in small ones); an error of the file
  // may therefore show at a later write or at `place`.
  qm::Status write(std::string_view data);

  // Closes the file and moves it to the final path, unless something exists
  // there (anything that appeared after the download started stays, and the
  // download is dropped: "File exists (os error 17)"). On any failure the
  // temporary file is deleted.
  qm::Status place();

  // The temporary file's path (for tests and messages).
  const std::string& temp_path() const { return temp_; }

 private:
  DownloadFile(std::string temp, std::string final_path, qm::UniqueFd fd);
  // Writes out what `pending_` holds.
  qm::Status flush();

  std::string temp_;
  std::string final_;
  qm::UniqueFd fd_;
  std::string pending_;  // bytes not yet written, below kWriteSize
  bool placed_ = false;
};

}  // namespace tessivault
