/*
 * Tests FlagSet through parse_with, which defines two boolean and two text flags on a fresh set
 * for each call. It returns their values, the leftover arguments and the error output. Table cases
 * cover the accepted forms and the refused lines, and separate tests cover help and the exact
 * layout of the list.
 */
#include "sidecar/tessivault-drive/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tessivault {
namespace {

// The result of one parse, copied out; err holds everything written to the error stream.
struct Parsed {
  FlagSet::Outcome outcome;
  bool standalone;
  bool setup;
  std::string token;
  std::string mount;
  std::vector<std::string> rest;
  std::string err;
};

Parsed parse_with(const std::vector<std::string>& args) {
  FlagSet set("prog");
  bool* standalone = set.bool_flag("standalone", false, "Run alone");
  bool* setup = set.bool_flag("setup", false, "Open setup");
  std::string* token = set.string("token", "", "The token");
  std::string* mount = set.string("mount", "", "Mount point");
  std::ostringstream err;
  auto outcome = set.parse(args, err);
  // The slots are read here while the set is still alive, since they live only as long as the set.
  return {outcome, *standalone, *setup, *token, *mount, set.args(), err.str()};
}

using O = FlagSet::Outcome;

// Every case must end in kOk with nothing written to err; rest shows exactly where parsing
// stopped.
TEST(FlagSetTest, ReadsFlagsInEveryAcceptedForm) {
  struct Case {
    std::vector<std::string> args;
    bool standalone;
    std::string token;
    std::string mount;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "", "", {}},
      {{"-token", "T"}, false, "T", "", {}},
      {{"--token", "T", "--mount", "/m"}, false, "T", "/m", {}},
      {{"--token=T=x"}, false, "T=x", "", {}},
      {{"-token="}, false, "", "", {}},
      {{"--token", "-standalone"}, false, "-standalone", "", {}},  // a text flag takes the next argument as is
      {{"--standalone"}, true, "", "", {}},
      {{"-standalone=true"}, true, "", "", {}},
      {{"-standalone", "-standalone=false"}, false, "", "", {}},
      {{"-standalone=1"}, true, "", "", {}},
      {{"--token", "A", "--token", "B"}, false, "B", "", {}},  // the last one wins
      // Parsing stops at the first non-flag and after "--".
      {{"extra", "--token", "T"}, false, "", "", {"extra", "--token", "T"}},
      {{"--standalone", "-", "--token", "T"}, true, "", "", {"-", "--token", "T"}},
      {{"--", "--token", "T"}, false, "", "", {"--token", "T"}},
      {{"-standalone", "false"}, true, "", "", {"false"}},  // a boolean never takes the next argument
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's argument list.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse_with(c.args);
    EXPECT_EQ(p.outcome, O::kOk);
    EXPECT_EQ(p.standalone, c.standalone);
    EXPECT_EQ(p.token, c.token);
    EXPECT_EQ(p.mount, c.mount);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

// For each refused line, the first line of err is the specific error and the full list follows it.
TEST(FlagSetTest, RefusesBadCommandLinesWithTheErrorAndTheList) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-token"}, "flag needs an argument: -token"},
      {{"-standalone=yes"}, "invalid boolean value \"yes\" for -standalone: parse error"},
      {{"---token", "T"}, "bad flag syntax: ---token"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    Parsed p = parse_with(c.args);
    EXPECT_EQ(p.outcome, O::kError);
    // Compares only the text before the first newline.
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.first_line);
    EXPECT_NE(p.err.find("Usage of prog:\n"), std::string::npos);
    // A text flag's entry is longer than four characters, so its usage goes on the next line after
    // the tab indent.
    EXPECT_NE(p.err.find("  -token string\n    \tThe token\n"), std::string::npos);
  }
}

// Help stops parsing at once: the later --token is never applied, and err begins with the list.
TEST(FlagSetTest, HelpFlagsPrintOnlyTheList) {
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(h);
    Parsed p = parse_with({h, "--token", "T"});
    EXPECT_EQ(p.outcome, O::kHelp);
    // rfind from position 0 tests that err starts with the header.
    EXPECT_EQ(p.err.rfind("Usage of prog:\n", 0), 0u);
    EXPECT_EQ(p.token, "");
  }
}

// Defined out of order, the flags come out sorted by name. The false and empty defaults show
// nothing, while true and the URL are shown.
TEST(FlagSetTest, ListShowsUsageAndDefaultsSortedByName) {
  FlagSet set("prog");
  set.bool_flag("zeta", false, "Last one");
  set.string("api-url", "https://x.example", "API base URL");
  set.bool_flag("on", true, "On by default");
  set.string("empty", "", "No default shown");
  std::ostringstream out;
  set.print_usage(out);
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -api-url string\n"
            "    \tAPI base URL (default \"https://x.example\")\n"
            "  -empty string\n"
            "    \tNo default shown\n"
            "  -on\n"
            "    \tOn by default (default true)\n"
            "  -zeta\n"
            "    \tLast one\n");
}

}  // namespace
}  // namespace tessivault
