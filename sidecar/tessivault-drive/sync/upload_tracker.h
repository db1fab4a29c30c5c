// What the syncer remembers about the local files it may upload: how each
// looked and since when (a file is sent once it has rested for a quiet time),
// which uploads are in flight (never started twice), and which were sent but
// are not yet listed by the service (not sent again while unchanged).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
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

// What to do with a file a pass looks at.
struct UploadDecision {
  enum Kind {
    kSend,  // upload it now (it is marked in flight)
    kWait,  // still changing: look again after `wait`
    kSkip,  // in flight, or sent as it is: nothing to do
  };
  Kind kind = kSkip;
  std::chrono::milliseconds wait{0};
};

// Safe for use from the cycle and the upload tasks at once. Lock: mu_ guards
// everything; it is a leaf, never held across a file or network operation.
class UploadTracker {
 public:
  // `quiet`: how long a file must have rested before it is sent.
  explicit UploadTracker(std::chrono::milliseconds quiet) : quiet_(quiet) {}

  // Starts one upload pass (of some or all folders): forgets the folders and
  // files seen by the last.
  void begin_pass();

  // The pass looks at the local folder `dir` (its remote folder was listed).
  void visit_folder(const std::string& dir);

  // The file `path` of a visited folder is listed by the service: nothing
  // sent earlier is waited for any more.
  void listed(const std::string& path);

  // The regular file `path`, not listed by the service, looks like `stamp`
  // at the wall-clock time `now` (`steady` on the steady clock). kSend when
  // no upload of it is in flight, it is not the state already sent, and it
  // has rested for the quiet time: its modification time is that long ago,
  // or the passes have seen it unchanged that long (a time in the future
  // waits for no more than that). kWait, with the time left, when it has
  // not rested yet. A kSend must be followed by `finished`.
  UploadDecision claim(const std::string& path, const FileStamp& stamp,
                       std::chrono::system_clock::time_point now,
                       std::chrono::steady_clock::time_point steady);

  // Ends the upload of `path` marked by `claim`. `sent` is the state the
  // service accepted, nothing when the upload failed or was not started (the
  // file is then tried again at a later pass).
  void finished(const std::string& path, const std::optional<FileStamp>& sent);

  // Ends the pass: what is remembered of files that a visited folder no
  // longer holds unlisted is dropped.
  void end_pass();

  // True while an upload of `path` is in flight; for tests.
  bool in_flight(const std::string& path) const;

 private:
  struct Look {
    FileStamp stamp;
    std::chrono::steady_clock::time_point since;  // first seen like this
  };

  const std::chrono::milliseconds quiet_;
  mutable std::mutex mu_;
  std::map<std::string, Look> looks_;  // unlisted files
  std::set<std::string> visited_;      // folders of this pass
  std::set<std::string> seen_;         // unlisted files of this pass
  std::set<std::string> in_flight_;
  std::map<std::string, FileStamp> sent_;  // accepted, not yet listed
};

}  // namespace tessivault
