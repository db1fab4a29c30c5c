/*
 * Tests the configuration functions with a private HOME and XDG_CONFIG_HOME for each test. They
 * cover path derivation, decoding with and without defaults, error texts that begin with the file
 * path, the exact saved form with the token protected, the token key's handling, byte-exact
 * pinning, and update_config under concurrent threads and processes. The fixture's TempDir gives
 * each test an empty root, so a test's first load sees no file.
 */
#include "sidecar/tessivault-drive/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "sidecar/tessivault-drive/service/json_fields.h"
#include "sidecar/tessivault-drive/config/token_protection.h"

namespace tessivault {
namespace {

namespace fs = std::filesystem;

// Gives each test its own HOME and XDG_CONFIG_HOME.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved first, so the tests' own changes of both are undone as well.
    env_.set("HOME", root_ + "/home");
    env_.set("XDG_CONFIG_HOME", root_ + "/config");
  }
  static std::string slurp(const std::string& path) { return qm::testing::read_file(path).value_or(""); }
  static void write(const std::string& path, const std::string& text) { qm::testing::write_file(path, text); }
  // Masks to the permission bits only, so the results compare directly against 0700 and 0600
  // without the file-type bits.
  static unsigned mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  // dir_ is declared before root_ so that it is constructed first; root_ reads dir_'s path in its
  // own initialiser.
  qm::testing::TempDir dir_;
  const std::string root_ = dir_.path().string();
  qm::testing::ScopedEnv env_;
};

TEST_F(ConfigTest, PathsFollowTheEnvironment) {
  EXPECT_EQ(app_data_dir(), root_ + "/config/TessivaultDrive");
  EXPECT_EQ(config_file_path(), root_ + "/config/TessivaultDrive/config.json");
  EXPECT_EQ(asset_cache_dir(), root_ + "/config/TessivaultDrive/cache");
  EXPECT_EQ(token_key_path(), root_ + "/config/TessivaultDrive/token.key");
  EXPECT_EQ(default_local_folder(), root_ + "/home/Tessivault");
  EXPECT_EQ(default_mount_point(), root_ + "/home/TessivaultDrive");

  // An empty XDG_CONFIG_HOME counts as unset, so the folder falls back to HOME plus ".config".
  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(app_data_dir(), root_ + "/home/.config/TessivaultDrive");
  // A HOME of "/" gives "/.config/TessivaultDrive" with a single slash, so the join does not
  // double separators.
  setenv("HOME", "/", 1);
  EXPECT_EQ(app_data_dir(), "/.config/TessivaultDrive");
  EXPECT_EQ(default_local_folder(), "/Tessivault");
  setenv("HOME", "", 1);
  EXPECT_EQ(app_data_dir(), "TessivaultDrive");
  EXPECT_EQ(config_file_path(), "TessivaultDrive/config.json");
  EXPECT_EQ(default_local_folder(), "Tessivault");
  // An unset HOME gives the same relative result as an empty one.
  unsetenv("HOME");
  EXPECT_EQ(default_local_folder(), "Tessivault");
}

TEST_F(ConfigTest, NoFileGivesTheDefaults) {
  auto c = load_config();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->token, "");
  EXPECT_EQ(c->local_folder, root_ + "/home/Tessivault");
  EXPECT_EQ(c->mount_point, root_ + "/home/TessivaultDrive");
  EXPECT_EQ(c->api_url, TESSIVAULT_DEFAULT_API_URL);
  EXPECT_TRUE(c->pinned.empty());
  EXPECT_FALSE(c->is_configured());
  EXPECT_EQ(*c, default_config());
  EXPECT_FALSE(fs::exists(app_data_dir()));  // loading creates nothing
}

TEST_F(ConfigTest, ExistingFilesDecodeWithoutDefaults) {
  struct Case {
    const char* text;
    Config want;
  };
  // An existing file gets no defaults. Missing keys and JSON null values stay empty, unknown keys
  // are skipped, and a token without the protected prefix is read as plain text.
  const Case cases[] = {
      {R"({"token":"plain-jwt"})", {"plain-jwt", "", "", "", {}}},
      {"null", {}},
      {"{}", {}},
      {R"({"token":null,"pinned":null,"unknown":[1,2],"mount_point":"/mnt/t"})",
       {"", "", "/mnt/t", "", {}}},
      {R"({"token":"t","local_folder":"/l","mount_point":"/m","api_url":"http://x","pinned":["/A/b","/C/d"]})",
       {"t", "/l", "/m", "http://x", {"/A/b", "/C/d"}}},
  };
  // Every case overwrites the same file, so each load sees only its own text.
  for (const Case& c : cases) {
    write(config_file_path(), c.text);
    auto got = load_config();
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(ConfigTest, UnreadableOrMalformedFilesAreErrors) {
  // Each text fails for a different reason: empty or truncated input, a non-object top level, a
  // field of the wrong type, a prefixed token that cannot be decrypted, or trailing text after the
  // object.
  for (const char* text : {"", "{", "[]", "\"x\"", R"({"token":5})", R"({"pinned":"/A/b"})",
                           R"({"pinned":[1]})", R"({"token":"enc:v1:AAAA"})", "{} x"}) {
    write(config_file_path(), text);
    auto got = load_config();
    EXPECT_FALSE(got.ok()) << text;
    if (!got.ok()) {
      // The user learns which file to fix or delete.
      EXPECT_EQ(got.error().rfind(config_file_path() + ": ", 0), 0u) << got.error();
      // Requires some reason after the "path: " prefix, not the prefix alone.
      EXPECT_GT(got.error().size(), config_file_path().size() + 2) << got.error();
    }
  }
  fs::remove(config_file_path());
  // A folder at the file's path opens but cannot be read, and the OS error code has to survive
  // into the message.
  fs::create_directories(config_file_path());  // a folder where the file should be
  auto got = load_config();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("(os error 21)"), std::string::npos) << got.error();
}

TEST_F(ConfigTest, SaveWritesTheDocumentedFormWithTheTokenProtected) {
  Config c{"my-secret-token", "/home/u/Tessivault", "/home/u/TessivaultDrive",
           "https://app.example", {"/Docs/a.txt"}};
  ASSERT_TRUE(c.save().ok());
  const std::string text = slurp(config_file_path());
  EXPECT_EQ(text.find("my-secret-token"), std::string::npos) << text;
  auto j = Json::parse(text);
  const std::string stored = j["token"];
  // The nonce makes the protected value differ on every save, so the stored text is spliced into
  // the expected document rather than predicted.
  EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u);
  const std::string expected = "{\n  \"token\": \"" + stored +
                               "\",\n  \"local_folder\": \"/home/u/Tessivault\",\n"
                               "  \"mount_point\": \"/home/u/TessivaultDrive\",\n"
                               "  \"api_url\": \"https://app.example\",\n"
                               "  \"pinned\": [\n    \"/Docs/a.txt\"\n  ]\n}";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(mode(app_data_dir()), 0700u);
  EXPECT_EQ(mode(config_file_path()), 0600u);
  EXPECT_EQ(mode(token_key_path()), 0600u);

  auto back = load_config();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(back->is_configured());

  // No temporary files stay behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(app_data_dir())) {
    (void)e;
    ++files;
  }
  // Exactly three entries show that the temporary files of both the config write and the key write
  // were removed.
  EXPECT_EQ(files, 3u);  // config.json, config.lock, token.key
}

TEST_F(ConfigTest, AnEmptyPinnedListIsLeftOut) {
  // An explicit empty pinned array loads as an empty vector, which save then omits, so the round
  // trip drops the key.
  write(config_file_path(), R"({"token":"","local_folder":"a","mount_point":"b","api_url":"c","pinned":[]})");
  auto c = load_config();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->save().ok());
  EXPECT_EQ(slurp(config_file_path()),
            "{\n  \"token\": \"\",\n  \"local_folder\": \"a\",\n  \"mount_point\": \"b\",\n"
            "  \"api_url\": \"c\"\n}");
}

TEST_F(ConfigTest, APlainTokenFromAnOlderFileIsReadAndProtectedOnSave) {
  write(config_file_path(), R"({"token":"old-plain","mount_point":"/m"})");
  auto c = load_config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->token, "old-plain");
  ASSERT_TRUE(c->save().ok());
  // The first save rewrites the plain token in protected form, while a later load still gives the
  // original text.
  EXPECT_EQ(slurp(config_file_path()).find("old-plain"), std::string::npos);
  auto again = load_config();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->token, "old-plain");
}

TEST_F(ConfigTest, AProtectedTokenNeedsItsKey) {
  // The first save creates token.key; removing it leaves the stored token unreadable.
  ASSERT_TRUE((Config{"tok", "", "", "", {}}).save().ok());
  fs::remove(token_key_path());
  EXPECT_FALSE(load_config().ok());
  // A new key does not open the old token.
  ASSERT_TRUE((Config{"other", "", "", "", {}}).save().ok());
  // This save writes a fresh key. One character near the end of the stored token is then changed,
  // so decryption must fail.
  const std::string good = slurp(config_file_path());
  auto j = Json::parse(good);
  std::string stored = j["token"];
  stored[stored.size() - 3] = stored[stored.size() - 3] == 'A' ? 'B' : 'A';  // tamper
  j["token"] = stored;
  write(config_file_path(), j.dump());
  EXPECT_FALSE(load_config().ok());
}

// Pinned paths are not normalised: a different case, a trailing or doubled slash, a missing
// leading slash and backslashes all fail to match.
TEST_F(ConfigTest, IsPinnedComparesBytes) {
  Config c;
  c.pinned = {"/Docs/Report.pdf", "/Photos/a b.jpg"};
  EXPECT_TRUE(c.is_pinned("/Docs/Report.pdf"));
  EXPECT_TRUE(c.is_pinned("/Photos/a b.jpg"));
  for (const char* p : {"/docs/report.pdf", "/Docs/Report.pdf/", "Docs/Report.pdf",
                        "\\Docs\\Report.pdf", "/Docs//Report.pdf", ""}) {
    EXPECT_FALSE(c.is_pinned(p)) << p;
  }
}

TEST_F(ConfigTest, UpdateConfigLoadsChangesAndSaves) {
  // No file exists yet, so the change starts from default_config(), and the saved file keeps the
  // default mount point.
  ASSERT_TRUE(update_config([](Config& c) {
                c.token = "t1";
                c.pinned.push_back("/A/x");
                return qm::Status::Ok();
              }).ok());
  auto c = load_config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->token, "t1");
  EXPECT_EQ(c->mount_point, default_mount_point());  // defaults of the missing file were kept
  EXPECT_TRUE(c->is_pinned("/A/x"));

  // A failing change saves nothing; a failing load calls no change.
  qm::Status st = update_config([](Config& c) {
    c.token = "lost";
    return qm::Status(qm::Err("refused"));
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "refused");
  EXPECT_EQ(load_config()->token, "t1");
  // A malformed file makes the load fail, so update_config returns before it calls change.
  write(config_file_path(), "{broken");
  bool called = false;
  EXPECT_FALSE(update_config([&](Config&) {
                 called = true;
                 return qm::Status::Ok();
               }).ok());
  EXPECT_FALSE(called);
}

// Pins `count` paths named after `tag`, one load-change-save each.
void pin_many(const std::string& tag, int count) {
  // Each pin is its own locked load-change-save, so a lost update would show up as a missing path.
  for (int i = 0; i < count; ++i) {
    qm::Status st = update_config([&](Config& c) {
      c.pinned.push_back("/" + tag + "/" + std::to_string(i));
      return qm::Status::Ok();
    });
    // A failure ends the whole process with status 1; the forked test's parent sees this status
    // through waitpid.
    if (!st.ok()) _exit(1);
  }
}

TEST_F(ConfigTest, ConcurrentPinsFromTwoProcessesAllLand) {
  constexpr int kEach = 40;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    // Each child inherits the fixture's environment, so both children write the same file and
    // compete for the same flock on config.lock.
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      pin_many(k == 0 ? "First" : "Second", kEach);
      // _exit skips the child's copy of the test runner's exit handlers and static destructors, so
      // only the parent reports results.
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto c = load_config();
  ASSERT_TRUE(c.ok()) << c.error();
  // Exactly 80 entries, with every path present, shows that no update was lost and none was
  // applied twice.
  EXPECT_EQ(c->pinned.size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(c->is_pinned("/First/" + std::to_string(i))) << i;
    EXPECT_TRUE(c->is_pinned("/Second/" + std::to_string(i))) << i;
  }
}

TEST_F(ConfigTest, ConcurrentPinsFromThreadsAllLandAndReadersNeverSeeAHalfFile) {
  constexpr int kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  // The reader takes no lock, so a failed load would mean it saw a partly written file.
  std::thread reader([&] {
    while (!done) {
      auto c = load_config();
      if (!c.ok()) ++bad_reads;
    }
  });
  std::thread a([] { pin_many("A", kEach); });
  std::thread b([] { pin_many("B", kEach); });
  a.join();
  b.join();
  // done is set only after both writers finish, so the reader runs across every save.
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  auto c = load_config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->pinned.size(), 2u * kEach);
}

}  // namespace
}  // namespace tessivault
