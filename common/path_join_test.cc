/*
 * A table of base and name pairs, each with its expected join. Cases cover a trailing slash, the
 * root, an empty base and a base with doubled slashes.
 */
#include "common/path_join.h"

#include <gtest/gtest.h>

TEST(PathJoin, OneSlashBetweenFolderAndName) {
  struct Case {
    const char* base;
    const char* name;
    const char* joined;
  } cases[] = {
      {"/a", "b", "/a/b"},     {"/a/", "b", "/a/b"}, {"/", "b", "/b"},
      {"", "b", "b"},          {"a", "b", "a/b"},    {"/a//", "b", "/a//b"},  // the folder is kept as given
      {"/a", "b/c", "/a/b/c"},
  };
  // The streamed base and name label any failing case.
  for (const Case& c : cases) EXPECT_EQ(qm::join_path(c.base, c.name), c.joined) << c.base << " + " << c.name;
}
