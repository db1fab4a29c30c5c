// The folder syncer of the standalone mode: keeps the local folder in step
// with the asset service, one level deep. Pinned files of the service's
// top-level folders that are missing locally are downloaded into same-named
// local folders; new files placed in those local folders are uploaded. It
// never deletes, never updates a file that exists on the other side, and
// looks at nothing below the direct content of a top-level folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "sidecar/tessivault-drive/service/api.h"
#include "sidecar/tessivault-drive/sync/upload_tracker.h"

namespace tessivault {

// The time between two cycles.
inline constexpr std::chrono::milliseconds kSyncInterval{30000};

// How long a local file must have rested (unchanged in size and time) before
// it is uploaded.
inline constexpr std::chrono::milliseconds kQuietTime{2000};

// Always held by a shared_ptr (its background transfers keep it alive);
// create it with new_syncer.
//
// Locks, never nested and never held across a network call or a file
// operation: mu_ guards running_; stop_mu_ guards stopped_ and relook_;
// flight_mu_ guards downloading_; uploads_ has its own (a leaf).
class Syncer : public std::enable_shared_from_this<Syncer> {
 public:
  struct Passkey {
   private:
    Passkey() = default;
    friend std::shared_ptr<Syncer> new_syncer(std::shared_ptr<APIClient>, std::string,
                                             std::chrono::milliseconds, std::chrono::milliseconds);
  };
  Syncer(Passkey, std::shared_ptr<APIClient> client, std::string local_folder,
         std::chrono::milliseconds interval, std::chrono::milliseconds quiet);

  // Runs a cycle at once, then one on every tick of the interval until `stop`.
  // A tick that falls while a cycle runs waits (at most one), so a cycle that
  // takes longer than the interval is followed at once by the next. Between
  // ticks, a folder whose new file was still changing is looked at again
  // (upload_folder) as soon as that file may have rested. A cycle in
  // progress when `stop` is called finishes first. Meant to run as a
  // background task; call it once.
  void run();

  // Ends `run` (after the cycle in progress, if any). Calling it again does
  // nothing. Transfers in flight go on.
  void stop();

  // One cycle: lists the root ("syncer: list root: <error>" and nothing else
  // when that fails), runs sync_dir for every top-level folder in the
  // listing's order, then upload_new_local_files with the root listing. Returns
  // at once when another cycle runs. Does not wait for the transfers it
  // starts.
  void sync_once();

  // The download pass of the remote folder `remote` ("/" + name) into the
  // local folder `local`: for every file with a download URL, in order, that
  // is pinned (the configuration loaded afresh per file; an unreadable one
  // pins nothing), whose name is a plain file name, that is missing locally
  // and not already being downloaded: starts download in the background. A
  // listing failure skips the folder silently.
  void sync_dir(const std::string& remote, const std::string& local);

  // One download of `entry` to `local_file` (AssetReader::copy_to_file: through a hidden
  // temporary file, never over a file that appeared meanwhile): creates the
  // file's folder with its parents (0700), fetches the whole asset (an
  // answer other than success is never stored), moves it into place and
  // writes "syncer: downloaded <name>". A failed, broken-off or stalled
  // request writes "syncer: download <name>: <error>" and leaves no file;
  // local failures (and a file that took the place meanwhile, which stays)
  // are silent. Run as a background task by sync_dir, which has marked
  // `local_file` in flight; the mark is cleared when this returns.
  void download(const Entry& entry, const std::string& local_file);

  // The upload pass: upload_folder for every local folder (name order) that
  // does not begin with "." and whose name the root listing `root` holds.
  void upload_new_local_files(const std::vector<Entry>& root);

  // The upload pass of the local folder `folder` (a name): lists the remote
  // folder "/" + `folder` (a failure leaves the folder for now) and, for every
  // regular file in the local one whose name does not begin with "." and is
  // not listed there, starts upload_local_file in the background once the
  // file has rested for the quiet time (see UploadTracker::claim): a file
  // already at rest goes at the first look; one still changing is looked at
  // again by `run` once it may have rested. A file whose upload is in flight
  // is not sent again, nor is one the service accepted, while it is
  // unchanged and not yet listed. Local read failures are silent. Must run
  // between uploads_.begin_pass() and uploads_.end_pass().
  void upload_folder(const std::string& folder);

  // Uploads `source` as `name` into "/" + `folder` and writes
  // "syncer: uploaded <name> → /<folder>" or "syncer: upload <name>: <error>".
  // Returns the upload's result.
  qm::Status upload_local_file(const std::string& folder, const std::string& name,
                             const UploadSource& source);

  // Transfers started and not yet ended (downloads and uploads); for tests.
  int transfers_in_flight() const { return transfers_.load(); }

 private:
  // Runs `task` as a background transfer through `run` (run_download or
  // run_upload), counted in transfers_ from now until it ends.
  void start_transfer(void (*run)(std::function<void()>), std::function<void()> task);
  // Sends the local file `path` (open as `fd`, looking like `stamp` when it
  // was claimed) as `name` into "/" + `folder`, streamed from the file, and
  // ends its claim. A file that no longer looks like `stamp` just before it is
  // read is not sent; one that changes by the time a piece of it has been
  // read fails the upload ("the file changed while it was sent"; the request
  // is broken off, so the service never gets a whole body). Either is looked
  // at again once it may have rested; any other failure at the next cycle.
  void send_file(const std::string& folder, const std::string& name, const std::string& path,
                 std::shared_ptr<qm::UniqueFd> fd, const FileStamp& stamp);
  class Running;
  // The second look of `run` at the local folders `folders` (names):
  // upload_folder for each, unless a cycle runs.
  void relook(const std::vector<std::string>& folders);
  // Asks `run` to look at the local folder `folder` again after `wait`.
  void relook_after(const std::string& folder, std::chrono::milliseconds wait);
  // Marks `local_file` as being downloaded; false when it already is.
  bool claim_download(const std::string& local_file);
  void release_download(const std::string& local_file);

  const std::shared_ptr<APIClient> client_;
  const std::string local_folder_;
  const std::chrono::milliseconds interval_;

  std::mutex mu_;
  bool running_ = false;  // a cycle is in progress

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;  // stopped_ set, or relook_ gained an earlier time
  bool stopped_ = false;
  // Local folders (names) to look at again, each at the earliest time asked.
  std::map<std::string, std::chrono::steady_clock::time_point> relook_;

  std::mutex flight_mu_;
  std::set<std::string> downloading_;  // local files with a download in flight

  const std::chrono::milliseconds quiet_;
  UploadTracker uploads_;

  std::atomic<int> transfers_{0};
};

// A syncer of `local_folder` over `client`. `interval` is kSyncInterval,
// `quiet` kQuietTime except in tests. Downloads go through the client's
// AssetReader.
std::shared_ptr<Syncer> new_syncer(std::shared_ptr<APIClient> client, std::string local_folder,
                                  std::chrono::milliseconds interval = kSyncInterval,
                                  std::chrono::milliseconds quiet = kQuietTime);

}  // namespace tessivault
