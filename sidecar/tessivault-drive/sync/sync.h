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
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "sidecar/tessivault-drive/service/api.h"
#include "sidecar/tessivault-drive/sync/upload_tracker.h"

namespace tessivault {

// The time between two cycles.
inline constexpr std::chrono::milliseconds kSyncInterval{30000};

// Always held by a shared_ptr (its background transfers keep it alive);
// create it with new_syncer.
//
// Locks, never nested and never held across a network call or a file
// operation: mu_ guards running_; stop_mu_ guards stopped_; flight_mu_ guards
// downloading_; uploads_ has its own (a leaf).
class Syncer : public std::enable_shared_from_this<Syncer> {
 public:
  struct Passkey {
   private:
    Passkey() = default;
    friend std::shared_ptr<Syncer> new_syncer(std::shared_ptr<APIClient>, std::string,
                                             std::chrono::milliseconds, const qm::HttpClient&);
  };
  Syncer(Passkey, std::shared_ptr<APIClient> client, std::string local_folder,
         std::chrono::milliseconds interval, const qm::HttpClient& download_client);

  // Runs a cycle at once, then one on every tick of the interval until `stop`.
  // A tick that falls while a cycle runs waits (at most one), so a cycle that
  // takes longer than the interval is followed at once by the next. A cycle
  // in progress when `stop` is called finishes first. Meant to run as a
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

  // One download of `entry` to `local_file` (download_to_file: through a hidden
  // temporary file, never over a file that appeared meanwhile): creates the
  // file's folder with its parents (0700), fetches the whole asset (an
  // answer other than success is never stored), moves it into place and
  // writes "syncer: downloaded <name>". A failed, broken-off or stalled
  // request writes "syncer: download <name>: <error>" and leaves no file;
  // local failures (and a file that took the place meanwhile, which stays)
  // are silent. Run as a background task by sync_dir, which has marked
  // `local_file` in flight; the mark is cleared when this returns.
  void download(const Entry& entry, const std::string& local_file);

  // The upload pass: for every local folder (name order) that does not begin
  // with "." and whose name the root listing `root` holds, lists the remote
  // folder (a failure leaves the folder for this cycle) and starts
  // upload_local_file in the background for every regular file in it whose
  // name does not begin with "." and is not listed there, once the file has
  // stopped changing: its identity, size and modification time are the same
  // as at the previous pass and did not change while it was read (so every
  // new file waits one cycle, and a file still being written waits until it
  // rests). A file whose upload is in flight is not sent again, nor is one
  // the service accepted, while it is unchanged and not yet listed. Local
  // read failures are silent.
  void upload_new_local_files(const std::vector<Entry>& root);

  // Uploads `data` as `name` into "/" + `folder` and writes
  // "syncer: uploaded <name> → /<folder>" or "syncer: upload <name>: <error>".
  // Returns the upload's result.
  qm::Status upload_local_file(const std::string& folder, const std::string& name,
                             const std::string& data);

  // Transfers started and not yet ended (downloads and uploads); for tests.
  int transfers_in_flight() const { return transfers_.load(); }

 private:
  // Runs `task` as a background transfer through `run` (run_download or
  // run_upload), counted in transfers_ from now until it ends.
  void start_transfer(void (*run)(std::function<void()>), std::function<void()> task);
  // Marks `local_file` as being downloaded; false when it already is.
  bool claim_download(const std::string& local_file);
  void release_download(const std::string& local_file);

  const std::shared_ptr<APIClient> client_;
  const std::string local_folder_;
  const std::chrono::milliseconds interval_;
  const qm::HttpClient& download_client_;

  std::mutex mu_;
  bool running_ = false;  // a cycle is in progress

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;

  std::mutex flight_mu_;
  std::set<std::string> downloading_;  // local files with a download in flight

  UploadTracker uploads_;

  std::atomic<int> transfers_{0};
};

// A syncer of `local_folder` over `client`. `interval` is kSyncInterval and
// `download_client` the process-wide download_http_client() except in tests;
// the client must outlive the syncer's downloads.
std::shared_ptr<Syncer> new_syncer(std::shared_ptr<APIClient> client, std::string local_folder,
                                  std::chrono::milliseconds interval = kSyncInterval,
                                  const qm::HttpClient& download_client = download_http_client());

}  // namespace tessivault
