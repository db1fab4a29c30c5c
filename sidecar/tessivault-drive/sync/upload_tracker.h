// What the syncer remembers between cycles about the local files it may
// upload: how each looked at the previous cycle (a file is sent only once it
// has stopped changing), which uploads are in flight (never started twice),
// and which were sent but are not yet listed by the service (not sent again
// while unchanged).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tessivault {

// What tells one state of a file from another: its identity, size and
// modification time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

// Safe for use from the cycle and the upload tasks at once. Lock: mu_ guards
// everything; it is a leaf, never held across a file or network operation.
class UploadTracker {
 public:
  // Starts one upload pass: forgets the folders and files seen by the last.
  void begin_pass();

  // The pass looks at the local folder `dir` (its remote folder was listed).
  void visit_folder(const std::string& dir);

  // The file `path` of a visited folder is listed by the service: nothing
  // sent earlier is waited for any more.
  void listed(const std::string& path);

  // The regular file `path`, not listed by the service, looks like `stamp`.
  // True, and `path` is marked in flight, when it may be uploaded now: no
  // upload of it is in flight, it is not the state already sent, and it
  // looked the same at the previous pass. Otherwise false (the look is kept
  // for the next pass). A true answer must be followed by `finished`.
  bool claim(const std::string& path, const FileStamp& stamp);

  // Ends the upload of `path` marked by `claim`. `sent` is the state the
  // service accepted, nothing when the upload failed or was not started (the
  // file is then tried again at a later pass).
  void finished(const std::string& path, const std::optional<FileStamp>& sent);

  // Ends the pass: its looks become the previous pass's; records of sent
  // files that a visited folder no longer holds unlisted are dropped.
  void end_pass();

  // True while an upload of `path` is in flight; for tests.
  bool in_flight(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, FileStamp> previous_;  // looks of the last pass
  std::map<std::string, FileStamp> current_;   // looks of this pass
  std::set<std::string> visited_;              // folders of this pass
  std::set<std::string> seen_;                 // unlisted files of this pass
  std::set<std::string> in_flight_;
  std::map<std::string, FileStamp> sent_;  // accepted, not yet listed
};

}  // namespace tessivault
