/*
 * Tests the asset-service client and its asset reader against a local fake service. Each test sets
 * the fake's replies through its setters, calls the client, then checks the client's result
 * together with the requests and uploads the fake recorded. Google Test builds the fixture anew
 * for each test, so each test gets its own fake and a client pointed at its base URL. Tests that
 * run several cases against one fake call clear_requests between them so that each count covers
 * one call.
 */
#include "sidecar/tessivault-drive/service/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "sidecar/tessivault-drive/testing/fake_asset_service.h"
#include "sidecar/tessivault-drive/testing/faulty_blob_server.h"

namespace tessivault {
namespace {

using testing::BlobMode;
using testing::FakeAssetService;

class APIClientTest : public ::testing::Test {
 protected:
  FakeAssetService svc_{"secret-token"};
  // This initialiser reads svc_.base_url(), so svc_ must stay declared above client_: members are
  // built in declaration order and destroyed in reverse, so the fake also outlives the client.
  std::shared_ptr<APIClient> client_ = new_api_client(svc_.base_url(), "secret-token");

  // Bytes 0..n-1 with a pattern that shows any shift.
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The i / 251 term adds 1 every 251 bytes, so even a shift by a whole 256 changes the bytes.
    // For example, i = 1 gives 7, and i = 251 gives (1757 + 1) & 0xff = 222.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
  }
};

// --- listings -------------------------------------------------------------

TEST_F(APIClientTest, ListingSendsTheEscapedPathAndTheBearerToken) {
  svc_.add_folder("/My Folder", 1690000000);
  Entry file = svc_.add_file("/My Folder/a b.txt", "hello", 1700000001);
  struct Case {
    const char* path;
    const char* query;
  };
  // query_escape turns "/" into %2F and the blank into "+", so "/My Folder" is sent as
  // path=%2FMy+Folder.
  for (const Case& c : {Case{"/", "path=%2F"}, Case{"/My Folder", "path=%2FMy+Folder"}}) {
    svc_.clear_requests();
    auto got = client_->list_dir(c.path);
    ASSERT_TRUE(got.ok()) << got.error();
    auto reqs = svc_.requests_to("/api/dam/drive/ls");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw_query, c.query);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret-token");
    // No compression asked for and no cookies sent.
    EXPECT_FALSE(reqs[0].has_header("Accept-Encoding"));
    EXPECT_FALSE(reqs[0].has_header("Cookie"));
    // The decoded entries must match, field by field, what the fake itself lists for the path.
    EXPECT_EQ(*got, svc_.listing(c.path));
  }
  auto folder = client_->list_dir("/My Folder");
  ASSERT_TRUE(folder.ok());
  ASSERT_EQ(folder->size(), 1u);
  EXPECT_EQ((*folder)[0], file);
  // The listed download URL points at the fake's /blob/ path for the file's asset id. The
  // ranged-read tests below fetch through URLs of this kind.
  EXPECT_EQ((*folder)[0].cdn_url, svc_.base_url() + "/blob/" + file.asset_id);
}

TEST_F(APIClientTest, ListingRefusedByStatusFailsWithoutReadingTheBody) {
  for (int status : {401, 404, 500}) {
    // The body never ends: reading it would run into the time limit.
    svc_.set_listing_reply("/", status, "<html>refused", /*endless=*/true);
    // If list_dir read the body, the call would only end at the 30-second limit, with a transport
    // error rather than the "api error <status>" text checked here.
    auto got = client_->list_dir("/");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "api error " + std::to_string(status));
  }
  // A wrong token is refused by the service itself.
  auto other = new_api_client(svc_.base_url(), "wrong");
  // This case needs no configured reply: the token alone makes the fake answer 401.
  auto got = other->list_dir("/Docs");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "api error 401");
}

TEST_F(APIClientTest, ListingBodiesDecodeOrFailAsAWhole) {
  struct Case {
    const char* body;
    bool ok;
    size_t count;
  };
  // The ok cases show that surrounding blanks, null bodies, unknown keys and missing keys are
  // accepted. "[null]" decodes to one empty entry. The failing cases are wrong types (1.5, "12",
  // "true", 7), a number beyond int64, an array element that is not an object, an object instead
  // of an array, non-JSON, an empty body and trailing content. One bad element fails even a list
  // whose first element is good.
  const Case cases[] = {
      {"[]", true, 0},
      {"null", true, 0},
      {" [ ] \n", true, 0},
      {R"([{"name":"a","is_dir":false,"size":3,"mtime":5,"extra":{"x":[1]}},{"name":"b"}])", true, 2},
      {R"([null])", true, 1},
      {R"([{"name":"a","size":1.5}])", false, 0},
      {R"([{"name":"a","size":"12"}])", false, 0},
      {R"([{"name":"a","is_dir":"true"}])", false, 0},
      {R"([{"name":"ok","size":1},{"name":"bad","size":1e3}])", false, 0},
      {R"([{"name":"a","size":18446744073709551615}])", false, 0},
      {R"([{"name":7}])", false, 0},
      {R"([1])", false, 0},
      {R"({"name":"a"})", false, 0},
      {"not json", false, 0},
      {"", false, 0},
      {"[] []", false, 0},
  };
  for (const Case& c : cases) {
    svc_.set_listing_reply("/", 200, c.body);
    auto got = client_->list_dir("/");
    EXPECT_EQ(got.ok(), c.ok) << c.body;
    if (got.ok()) {
      EXPECT_EQ(got->size(), c.count) << c.body;
    } else {
      // Only a non-empty error is required here; its wording is the decoder's.
      EXPECT_FALSE(got.error().empty()) << c.body;
    }
  }
}

// One name that is not valid Unicode never fails its listing: each bad
// sequence reads as U+FFFD, the rest of the name stays.
TEST_F(APIClientTest, ListingNamesThatAreNotUnicodeReadWithReplacementCharacters) {
  struct Case {
    std::string name_json;  // as the body spells it, quotes included
    std::string name;
  } cases[] = {
      {"\"caf\xE9\"", "caf\uFFFD"},                // a byte that starts nothing
      {"\"\xC3(\"", "\uFFFD("},                    // a sequence cut by another character
      {"\"x\xF0\x9F\x98y\"", "x\uFFFDy"},           // one maximal bad sequence, one U+FFFD
      {R"("lone\ud800")", "lone\uFFFD"},            // escapes of lone surrogates
      {R"("\udc00lo")", "\uFFFDlo"},
      {R"("\ud800\ud800")", "\uFFFD\uFFFD"},
      {R"("pair\ud83d\ude00")", "pair\U0001F600"},  // a pair stays
      {R"("esc\\ud800")", "esc\\ud800"},            // an escaped backslash, then plain text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_json);
    // The valid "ok" entry placed first shows that the bad name neither fails the listing nor
    // disturbs its neighbour.
    svc_.set_listing_reply("/", 200, "[{\"name\":\"ok\"},{\"name\":" + c.name_json + "}]");
    auto got = client_->list_dir("/");
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].name, "ok");
    EXPECT_EQ((*got)[1].name, c.name);
  }
}

TEST_F(APIClientTest, TransportFailurePassesTheErrorOn) {
  int port;
  {
    FakeAssetService gone;
    // The fake is destroyed at the end of this block, so the port it held is no longer served by
    // it; every request below is meant to fail at the transport.
    port = gone.port();
  }
  auto dead = new_api_client("http://127.0.0.1:" + std::to_string(port), "t");
  auto got = dead->list_dir("/");
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().empty());
  // rfind(..., 0) == 0 would mean the text starts with "api error"; here it must be the
  // transport's text, not a status error.
  EXPECT_NE(got.error().rfind("api error", 0), 0u);
  auto quota = dead->get_quota();
  ASSERT_FALSE(quota.ok());
  EXPECT_FALSE(quota.error().empty());
  EXPECT_FALSE(dead->upload("/", "a", "b").ok());
  // The asset reader has its own transport, so it is checked separately from the three API calls.
  EXPECT_FALSE(dead->assets().read_range("http://127.0.0.1:" + std::to_string(port) + "/x", 0, 1).ok());
}

TEST_F(APIClientTest, BaseURLIsUsedAsGiven) {
  // A trailing slash on the base yields a double slash; nothing is cleaned.
  auto slash = new_api_client(svc_.base_url() + "/", "secret-token");
  (void)slash->list_dir("/");
  // Both counts are needed: the request arrived only under the doubled slash, and nothing was sent
  // to the single-slash path.
  EXPECT_EQ(svc_.requests_to("//api/dam/drive/ls").size(), 1u);
  EXPECT_EQ(svc_.requests_to("/api/dam/drive/ls").size(), 0u);
}

// --- quota ----------------------------------------------------------------

TEST_F(APIClientTest, QuotaIsReadWhateverTheStatusAndABodyThatDoesNotDecodeFails) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    int64_t quota;
    int64_t used;
  };
  // get_quota ignores the status, so a 500 with a valid body still succeeds, and the unknown
  // "plan" key is skipped. The failing cases are a plain-text page, a string quota and an array.
  // An empty object or a null body gives a zero quota.
  const Case cases[] = {
      {200, R"({"quota_bytes":1000,"used_bytes":250})", true, 1000, 250},
      {500, R"({"quota_bytes":7,"used_bytes":3,"plan":"x"})", true, 7, 3},
      {500, "Internal Server Error", false, 0, 0},
      {200, "{}", true, 0, 0},  // missing fields read as zero
      {200, "null", true, 0, 0},
      {200, R"({"quota_bytes":"1000","used_bytes":1})", false, 0, 0},
      {200, "[1,2]", false, 0, 0},
  };
  for (const Case& c : cases) {
    svc_.set_quota_reply(c.status, c.body);
    auto got = client_->get_quota();
    ASSERT_EQ(got.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*got, (StorageQuota{c.quota, c.used})) << c.body;
    } else {
      EXPECT_FALSE(got.error().empty()) << c.body;
    }
  }
  auto reqs = svc_.requests_to("/api/dam/storage");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret-token");
}

// --- uploads --------------------------------------------------------------

TEST_F(APIClientTest, UploadSendsTheFilePartThenTheDirField) {
  // Bytes that look like a boundary, line breaks and NULs must pass unchanged.
  std::string data = pattern(70000) + "\r\n--" + std::string(3, '\0') + "\r\n\r\n";
  // The 70000 pattern bytes are followed by a fake boundary, CR LF pairs and NULs. The reply shows
  // whether the multipart framing or the streamed source changed any byte.
  ASSERT_TRUE(client_->upload("/Docs", "report 1.pdf", data).ok());
  auto ups = svc_.uploads();
  ASSERT_EQ(ups.size(), 1u);
  const auto& up = ups[0];
  // rfind(prefix, 0) == 0 tests that the header starts with the multipart prefix; the random
  // boundary after it varies.
  EXPECT_EQ(up.content_type.rfind("multipart/form-data; boundary=", 0), 0u) << up.content_type;
  ASSERT_EQ(up.parts.size(), 2u);
  EXPECT_EQ(up.parts[0].name, "file");
  EXPECT_EQ(up.parts[0].filename, "report 1.pdf");
  EXPECT_EQ(up.parts[0].content_type, "application/octet-stream");
  // EXPECT_TRUE on == keeps a failure from printing both strings of about 70 KB.
  EXPECT_TRUE(up.parts[0].content == data);
  EXPECT_EQ(up.parts[1].name, "dir");
  EXPECT_EQ(up.parts[1].filename, "");
  EXPECT_EQ(up.parts[1].content, "/Docs");
  auto req = svc_.requests_to("/api/dam/drive/upload");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "POST");
  EXPECT_EQ(req[0].header("Authorization"), "Bearer secret-token");
  // The service now lists the file.
  auto listing = client_->list_dir("/Docs");
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].size, static_cast<int64_t>(data.size()));

  // A second upload gets another boundary; an empty file and the root work.
  ASSERT_TRUE(client_->upload("/", "empty", "").ok());
  ups = svc_.uploads();
  ASSERT_EQ(ups.size(), 2u);
  // The boundary is part of the content type, so two different headers mean two different
  // boundaries.
  EXPECT_NE(ups[0].content_type, ups[1].content_type);
  EXPECT_EQ(ups[1].dir, "/");
  EXPECT_EQ(ups[1].data, "");
}

TEST_F(APIClientTest, UploadFileNameCannotBreakItsHeader) {
  ASSERT_TRUE(client_->upload("/", "a\"b\\c\r\nX-Evil: 1.txt", "x").ok());
  auto ups = svc_.uploads();
  ASSERT_EQ(ups.size(), 1u);
  ASSERT_EQ(ups[0].parts.size(), 2u);
  // CR and LF arrive as %0D%0A, so the name cannot start a header line of its own, while the quote
  // and the backslash come back as given and the part count stays two.
  EXPECT_EQ(ups[0].filename, "a\"b\\c%0D%0AX-Evil: 1.txt");
  EXPECT_EQ(ups[0].data, "x");
  EXPECT_EQ(ups[0].dir, "/");
}

TEST_F(APIClientTest, UploadRefusedCarriesStatusAndBody) {
  svc_.set_upload_reply(413, "file too large: limit 10 MB");
  qm::Status st = client_->upload("/Docs", "big.bin", std::string(1000, 'x'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "upload error 413: file too large: limit 10 MB");
  // With an empty reply body, the error still ends in ": ", with nothing after it.
  svc_.set_upload_reply(500, "");
  st = client_->upload("/Docs", "big.bin", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "upload error 500: ");
}

TEST_F(APIClientTest, AnUploadCountsOnlyWhereThePostWithItsBodyWasTaken) {
  // Bytes big enough to be still on their way when the redirect comes.
  const std::string data = pattern(3 << 20);
  struct Case {
    int status;
    bool arrives;  // the redirect sends the body again
  } cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // As api.h describes, 301, 302 and 303 would send the upload on as a GET, so the client treats
    // them as a refusal with an empty body. 307 and 308 send the whole body again to the new
    // place.
    svc_.set_upload_redirect(c.status);
    svc_.clear_requests();
    size_t before = svc_.uploads().size();
    qm::Status st = client_->upload("/Docs", "moved.bin", data);
    auto ups = svc_.uploads();
    if (c.arrives) {
      ASSERT_TRUE(st.ok()) << st.error();
      ASSERT_EQ(ups.size(), before + 1);
      EXPECT_TRUE(ups.back().data == data);
      // at(0) throws if no request reached /moved/upload, so a missing resend also fails the test.
      EXPECT_EQ(svc_.requests_to("/moved/upload").at(0).method, "POST");
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), "upload error " + std::to_string(c.status) + ": ");
      EXPECT_EQ(ups.size(), before);
      // The redirect was not followed with a GET whose page would pass for
      // the service's answer.
      EXPECT_TRUE(svc_.requests_to("/moved/upload").empty());
    }
  }
  // The client goes on with the next request as usual.
  svc_.set_upload_redirect(0);
  // A later upload still succeeds after the refused redirects, so those refusals left the shared
  // client usable.
  EXPECT_TRUE(client_->upload("/Docs", "after.bin", "x").ok());
}

// --- ranged reads ---------------------------------------------------------

TEST_F(APIClientTest, RangedReadsAskForInclusiveRangesWithoutAuthorisation) {
  const std::string bytes = pattern(10000);
  Entry e = svc_.add_file("/Docs/data.bin", bytes);
  struct Case {
    int64_t offset;
    int64_t length;
    const char* range;
    size_t expect_len;
  };
  // A range is inclusive: bytes=offset-(offset+length-1), for example 4096 + 4096 - 1 = 8191. In
  // the last case the object has 10000 bytes, so only 10000 - 9000 = 1000 come back.
  const Case cases[] = {
      {0, 1, "bytes=0-0", 1},
      {4096, 4096, "bytes=4096-8191", 4096},
      {9000, 4096, "bytes=9000-13095", 1000},  // the object ends first
  };
  for (const Case& c : cases) {
    svc_.clear_requests();
    auto got = client_->assets().read_range(e.cdn_url, c.offset, c.length);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(*got == bytes.substr(static_cast<size_t>(c.offset), c.expect_len)) << c.range;
    auto reqs = svc_.requests_to("/blob/" + e.asset_id);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Range"), c.range);
    // The reader holds no bearer token, so the token is not sent with asset bytes.
    EXPECT_FALSE(reqs[0].has_header("Authorization"));
    EXPECT_FALSE(reqs[0].has_header("Accept-Encoding"));
  }
}

TEST_F(APIClientTest, AnObjectOfAnotherSizeThanListedIsAnError) {
  const std::string bytes = pattern(10000);
  Entry e = svc_.add_file("/Docs/data.bin", bytes);
  // The listed size, the object's own: the bytes; any other: an error, both
  // for a partial answer (its Content-Range total) and for a whole one.
  for (BlobMode mode : {BlobMode::kHonourRanges, BlobMode::kIgnoreRanges}) {
    svc_.set_blob_mode(mode);
    // 10000 is the object's real size, so the check passes both for a 206 answer and for a whole
    // 200 answer.
    auto same = client_->assets().read_range(e.cdn_url, 100, 50, RangeLimits{.object_size = 10000});
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_TRUE(*same == bytes.substr(100, 50));
    EXPECT_TRUE(client_->assets().read_range(e.cdn_url, 100, 50).ok());  // no size known: not checked
  }
  svc_.set_blob_mode(BlobMode::kHonourRanges);
  for (int64_t listed : {9993, 10007}) {
    // A size 7 bytes below and 7 above the real one must each fail, with text that mentions a
    // changed object.
    auto got = client_->assets().read_range(e.cdn_url, 100, 50, RangeLimits{.object_size = listed});
    ASSERT_FALSE(got.ok()) << listed;
    EXPECT_NE(got.error().find("changed object"), std::string::npos) << got.error();
  }
}

TEST_F(APIClientTest, ARangedReadEndsByItsDeadline) {
  Entry e = svc_.add_file("/Docs/data.bin", pattern(10000));
  svc_.set_delay("/blob/", std::chrono::milliseconds(3000));
  auto start = std::chrono::steady_clock::now();
  // read_range turns the deadline into the request's own time limit, here about 300 ms. The reply,
  // delayed by 3000 ms, is therefore abandoned well before the 2500 ms bound checked below.
  auto got = client_->assets().read_range(e.cdn_url, 0, 10,
                                 RangeLimits{.deadline = start + std::chrono::milliseconds(300)});
  EXPECT_FALSE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // The delay is cleared here so that no later request in the test waits on it.
  svc_.set_delay("/blob/", std::chrono::milliseconds(0));
}

// When ranges are ignored, the server answers 200 with the whole object. read_range then drops the
// first `offset` bytes from the stream and stops once `length` bytes are kept.
TEST_F(APIClientTest, AServerIgnoringRangesStillYieldsTheBytesAtTheOffset) {
  const std::string bytes = pattern(300000);
  Entry e = svc_.add_file("/Docs/big.bin", bytes);
  svc_.set_blob_mode(BlobMode::kIgnoreRanges);
  struct Case {
    int64_t offset;
    int64_t length;
  };
  // Case {250000, 100000}: only 300000 - 250000 = 50000 bytes exist, and substr clamps in the same
  // way, so 50000 bytes are expected. Case {123457, 17} skips an odd offset across chunk borders.
  for (const Case& c : {Case{0, 1}, Case{4096, 4096}, Case{250000, 100000}, Case{123457, 17}}) {
    auto got = client_->assets().read_range(e.cdn_url, c.offset, c.length);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(*got == bytes.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)))
        << c.offset;
  }
}

// A partial answer is believed only where its Content-Range says it starts;
// how many bytes came is for the caller to judge.
TEST_F(APIClientTest, APartialAnswerMustSayWhereItStarts) {
  using testing::Fault;
  testing::FaultyBlobServer bad;
  const std::string bytes = pattern(10000);
  const std::string url = bad.add_blob("x", bytes);
  struct Case {
    Fault fault;
    bool ok;
    size_t got;  // bytes returned when ok
  } cases[] = {
      {Fault::kNone, true, 1000},
      {Fault::kWholeObject, true, 1000},
      {Fault::kShortAnswer, true, 500},
      {Fault::kNoContentRange, false, 0},
      {Fault::kWrongContentRange, false, 0},
      {Fault::kServerError, false, 0},
  };
  // kWholeObject passes through the 200 path, which skips bytes. kShortAnswer passes with 500
  // bytes, because read_range does not check the count. A missing or mismatched Content-Range is
  // rejected. A server error gives "download error <status>".
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    bad.set_faults({c.fault});
    auto got = client_->assets().read_range(url, 4000, 1000);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error());
    if (got.ok()) {
      EXPECT_TRUE(*got == bytes.substr(4000, c.got));
    }
  }
}

TEST_F(APIClientTest, AnErrorPageIsNeverTakenForTheBytes) {
  Entry e = svc_.add_file("/Docs/a.bin", pattern(8192));
  // The status is neither 206 nor 200, so read_range rejects it in the start callback, before the
  // page's body is read.
  svc_.set_blob_mode(BlobMode::kErrorPage);
  for (int64_t offset : {0, 4096}) {
    auto got = client_->assets().read_range(e.cdn_url, offset, 4096);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "download error 403");
  }
  svc_.set_blob_mode(BlobMode::kHonourRanges);
  // An unknown asset id yields the fake's 404, passed on in the same "download error" form.
  auto missing = client_->assets().read_range(svc_.base_url() + "/blob/none", 0, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "download error 404");
}

TEST_F(APIClientTest, OnlyHttpURLsAreFetched) {
  // Each URL must fail; the check does not depend on which layer refuses the scheme.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    EXPECT_FALSE(client_->assets().read_range(url, 0, 10).ok()) << url;
  }
}

// --- the transport --------------------------------------------------------

TEST_F(APIClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  for (int i = 0; i < 3; ++i) {
    // Each thread is joined before the next one starts, so the three requests run one after
    // another from different threads. Matching client ports then mean that one connection served
    // all three.
    std::thread([&] { ASSERT_TRUE(client_->list_dir("/").ok()); }).join();
  }
  auto reqs = svc_.requests_to("/api/dam/drive/ls");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST_F(APIClientTest, ManyThreadsShareOneClient) {
  const std::string bytes = pattern(50000);
  Entry e = svc_.add_file("/Docs/shared.bin", bytes);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // The largest offset is 11·977 + 14·131 = 12581, so the % never wraps here. Every
        // 1000-byte read ends inside the 50000-byte object.
        int64_t off = (t * 977 + i * 131) % 40000;
        auto r = client_->assets().read_range(e.cdn_url, off, 1000);
        if (!r.ok() || *r != bytes.substr(static_cast<size_t>(off), 1000)) ++failures;
        if (!client_->list_dir("/Docs").ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Far fewer connections than requests.
  std::set<int> ports;
  for (const auto& r : svc_.requests()) ports.insert(r.remote_port);
  // 12 threads × 15 rounds × 2 requests make 360 requests, so 40 distinct client ports still means
  // that connections are reused.
  EXPECT_LE(ports.size(), 40u);
}

// --- JSON forms -----------------------------------------------------------

TEST(EntryJson, OptionalKeysAreLeftOutWhenEmpty) {
  // The aggregate's fields are given in order: name, is_dir, size, mtime, asset_id, cdn_url.
  Entry dir{"Docs", true, 0, 0, "", ""};
  EXPECT_EQ(entry_to_json(dir).dump(), R"({"name":"Docs","is_dir":true,"size":0,"mtime":0})");
  Entry file{"a.txt", false, 12, -1, "id1", "https://cdn/x"};
  EXPECT_EQ(entry_to_json(file).dump(),
            R"({"name":"a.txt","is_dir":false,"size":12,"mtime":-1,"asset_id":"id1","cdn_url":"https://cdn/x"})");
  auto back = entry_from_json(entry_to_json(file));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, file);
  // A null "size" stays 0, and the unknown "other" key is ignored.
  auto partial = entry_from_json(Json::parse(R"({"name":"x","size":null,"other":1})"));
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(*partial, (Entry{"x", false, 0, 0, "", ""}));
  EXPECT_EQ(quota_to_json({5, 2}).dump(), R"({"quota_bytes":5,"used_bytes":2})");
}

TEST(QueryEscape, FormEncodesEverythingButUnreservedBytes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "+", "&", "=", "?", "#" and "%" must all be escaped so that a path cannot change the query.
  // Bytes from 0x80 up and control bytes become upper-case %XX.
  for (const Case& c : {Case{"/", "%2F"}, Case{"/My Folder", "%2FMy+Folder"},
                        Case{"AZaz09-_.~", "AZaz09-_.~"}, Case{"a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
                        Case{"\xc3\xa9\x01\xff", "%C3%A9%01%FF"}, Case{"", ""}}) {
    EXPECT_EQ(query_escape(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tessivault
