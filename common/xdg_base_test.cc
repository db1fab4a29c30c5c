#include "common/xdg_base.h"

#include <gtest/gtest.h>

#include "common/testing/scoped_env.h"

namespace qm {
namespace {

// A table test of xdg_base_dir for XDG_DATA_HOME. Each case sets or unsets the variable and HOME
// in its own ScopedEnv, so the environment is restored after every case.
TEST(XdgBase, VariableThenHome) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    XdgValues accept;
    // The expected result. nullopt means neither value is taken under accept, for example a
    // relative HOME with kAbsoluteOnly, or both values empty.
    std::optional<std::string> base;
  } cases[] = {
      {"/x", "/h", XdgValues::kAbsoluteOnly, "/x"},
      {nullptr, "/h", XdgValues::kAbsoluteOnly, "/h/.local/share"},
      {"", "/h/", XdgValues::kAbsoluteOnly, "/h/.local/share"},
      {"rel", "/h", XdgValues::kAbsoluteOnly, "/h/.local/share"},
      {"rel", "rel-home", XdgValues::kAbsoluteOnly, std::nullopt},
      {nullptr, "", XdgValues::kAbsoluteOnly, std::nullopt},
      {"rel", "/h", XdgValues::kAnyNonEmpty, "rel"},
      {"", "rel-home", XdgValues::kAnyNonEmpty, "rel-home/.local/share"},
      {"", "", XdgValues::kAnyNonEmpty, std::nullopt},
      {nullptr, nullptr, XdgValues::kAnyNonEmpty, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    c.xdg ? env.set("XDG_DATA_HOME", c.xdg) : env.unset("XDG_DATA_HOME");
    c.home ? env.set("HOME", c.home) : env.unset("HOME");
    // The streamed values name the failing case in the test output.
    EXPECT_EQ(xdg_base_dir("XDG_DATA_HOME", ".local/share", c.accept), c.base)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace qm
