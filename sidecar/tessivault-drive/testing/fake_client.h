// Testing: an in-memory APIClient for unit tests of its callers. Listings,
// quota and the bytes its AssetReader reads by range are set by the test;
// every call is counted and recorded (streams and whole copies go to a
// closed port and fail). All members may be used from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/tessivault-drive/service/api.h"

namespace tessivault::testing {

class FakeClient : public APIClient {
 public:
  FakeClient() : APIClient("http://127.0.0.1:9", "test-token", std::make_shared<const Reader>(*this)) {}

  struct RangeCall {
    std::string url;
    int64_t offset;
    int64_t length;
    bool operator==(const RangeCall&) const = default;
  };
  struct UploadCall {
    std::string dir;
    std::string filename;
    std::string data;
  };

  // The listing of `path` from now on; an error text makes it fail.
  void set_listing(const std::string& path, std::vector<Entry> entries);
  void fail_listing(const std::string& path, const std::string& error = "api error 500");
  void set_quota(int64_t quota, int64_t used);
  // From now on get_quota fails with `error` (empty: it answers the quota).
  void fail_quota(const std::string& error);
  // The bytes served by read_range for `url` (a missing URL fails).
  void set_blob(const std::string& url, std::string bytes);
  // From now on uploads fail with `error` (empty: they succeed).
  void fail_uploads(const std::string& error);

  int list_calls(const std::string& path) const;
  std::vector<RangeCall> range_calls() const;
  std::vector<UploadCall> uploads() const;

  qm::Result<std::vector<Entry>> list_dir(const std::string& path) const override;
  qm::Result<StorageQuota> get_quota() const override;
  qm::Status upload_from(const std::string& dir, const std::string& filename,
                         const UploadSource& source) const override;
 private:
  // The client's AssetReader: ranges from the blobs set by set_blob.
  class Reader : public AssetReader {
   public:
    explicit Reader(const FakeClient& owner) : owner_(owner) {}
    qm::Result<std::string> read_range(const std::string& url, int64_t offset, int64_t length,
                                       const RangeLimits& limits = {}) const override;

   private:
    const FakeClient& owner_;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Entry>> listings_;
  std::map<std::string, std::string> failing_;
  std::map<std::string, std::string> blobs_;
  StorageQuota quota_;
  std::string quota_error_;
  std::string upload_error_;
  mutable std::map<std::string, int> list_calls_;
  mutable std::vector<RangeCall> range_calls_;
  mutable std::vector<UploadCall> uploads_;
};

// A file entry with a download URL "http://127.0.0.1:9/blob/<asset id>".
Entry file_entry(const std::string& name, int64_t size, const std::string& asset_id, int64_t mtime = 1700000000);
// A folder entry.
Entry folder_entry(const std::string& name);

}  // namespace tessivault::testing
