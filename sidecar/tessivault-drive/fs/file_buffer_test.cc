#include "sidecar/tessivault-drive/fs/file_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tessivault {
namespace {

// The whole content, read in pieces of an odd size.
std::string Content(const FileBuffer& buf) {
  std::string out;
  char piece[70001];
  for (;;) {
    auto n = buf.read(out.size(), piece);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(piece, *n);
  }
}

// The same steps applied to a FileBuffer and to a plain string, the model of
// a file's content.
struct Model {
  FileBuffer buf;
  std::string want;

  void write(uint64_t at, const std::string& bytes) {
    ASSERT_TRUE(buf.write(at, bytes));
    if (want.size() < at + bytes.size()) want.resize(at + bytes.size());
    want.replace(at, bytes.size(), bytes);
  }
  void resize(uint64_t n) {
    ASSERT_TRUE(buf.resize(n));
    want.resize(n);
  }
  void check() const {
    ASSERT_EQ(buf.size(), want.size());
    EXPECT_TRUE(Content(buf) == want);
  }
};

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 4096);
  return s;
}

TEST(FileBufferTest, WritesGapsAndCutsReadLikeAFile) {
  Model m;
  EXPECT_TRUE(m.buf.empty());
  m.write(10, "hello");  // a hole of ten zero bytes first
  m.check();
  m.write(0, "ab");
  m.check();
  m.write(15, "");  // an empty write at the end changes nothing
  m.check();
  m.write(20, "");  // an empty write past the end grows the file with zeros
  m.check();
  m.resize(3);
  m.check();
  m.resize(100000);  // what was cut off comes back as zeros
  m.check();
  m.resize(0);
  m.check();
}

TEST(FileBufferTest, GrowsFrontToBackAndKeepsEveryByte) {
  Model m;
  const std::string piece = Bytes(128 * 1024 + 7, 3);
  for (int i = 0; i < 100; ++i) m.write(m.want.size(), piece);
  m.check();
  // A cut inside a page and past it, then regrowth over the cut pages.
  m.resize(5 * 4096 + 123);
  m.write(40 * 4096, Bytes(4096 * 3, 9));
  m.check();
}

TEST(FileBufferTest, MovingHandsOverTheContent) {
  FileBuffer a;
  ASSERT_TRUE(a.write(0, std::string("content")));
  FileBuffer b(std::move(a));
  EXPECT_EQ(Content(b), "content");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  FileBuffer c;
  ASSERT_TRUE(c.write(0, std::string("x")));
  c = std::move(b);
  EXPECT_EQ(Content(c), "content");
}

TEST(FileBufferTest, SealedContentReadsTheSameWithoutADescriptor) {
  Model m;
  m.write(0, Bytes(3 * 4096 + 17, 4));
  m.write(9 * 4096, Bytes(100, 5));
  ASSERT_FALSE(m.buf.holds_no_descriptor());
  m.buf.seal();
  EXPECT_TRUE(m.buf.holds_no_descriptor());
  m.check();
  // Only read from now on.
  EXPECT_FALSE(m.buf.write(0, std::string("x")));
  EXPECT_FALSE(m.buf.resize(1));
  // Moved on and assigned over, the mapping goes along (or away) once.
  FileBuffer moved(std::move(m.buf));
  EXPECT_EQ(Content(moved), m.want);
  FileBuffer other;
  ASSERT_TRUE(other.write(0, std::string("y")));
  other.seal();
  other = std::move(moved);
  EXPECT_EQ(Content(other), m.want);
}

}  // namespace
}  // namespace tessivault
