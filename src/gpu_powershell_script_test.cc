/*
 * Checks the PowerShell text made by powershell_single_quoted, with_forward_slashes and
 * gpu_libs_extract_script by reading single-quoted literals back with a small tokenizer of its
 * own. quote_at and read_literal treat the apostrophe and four three-byte UTF-8 sequences as
 * interchangeable quote characters, so a round trip shows that every quote in the input was
 * escaped. literal_after finds a marker in a generated script and reads the literal after it. The
 * script tests also check where a literal ends and that the statements come in a fixed order.
 */
#include "src/gpu_powershell_script.h"

#include <array>
#include <optional>

#include <gtest/gtest.h>

namespace qm {
namespace {

// quote_at treats every entry as a quote character. The apostrophe is one byte and the rest are
// three bytes each, so a match compares the whole sequence and not just a leading byte.
constexpr std::array<std::string_view, 5> kQuotes = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A",
                                                     "\xE2\x80\x9B"};

// The length of the single-quote character at `s`, or 0.
size_t quote_at(std::string_view s) {
  for (std::string_view q : kQuotes) {
    // substr clamps to the text's length, so a text shorter than a quote fails to match instead of
    // throwing.
    if (s.substr(0, q.size()) == q) return q.size();
  }
  return 0;
}

// Reads a single-quoted literal the way PowerShell's tokenizer does: a quote
// character followed by another quote character stands for the second one;
// a lone quote character ends the literal. Answers the value and the rest.
std::optional<std::pair<std::string, std::string_view>> read_literal(std::string_view s) {
  const size_t open = quote_at(s);
  if (open == 0) return std::nullopt;
  s.remove_prefix(open);
  std::string value;
  while (!s.empty()) {
    const size_t q = quote_at(s);
    if (q == 0) {
      value.push_back(s.front());
      s.remove_prefix(1);
      continue;
    }
    // A quote followed by another quote is an escape that appends the second one. For example,
    // after the opening quote, x''y' reads x, then '' adds one apostrophe, then y, and the lone
    // quote ends it with value x'y and an empty rest.
    const size_t q2 = quote_at(s.substr(q));
    // The rest starts after the closing quote, so callers can check what follows the literal.
    if (q2 == 0) return std::make_pair(value, s.substr(q));
    value.append(s.substr(q, q2));
    s.remove_prefix(q + q2);
  }
  return std::nullopt;  // unterminated
}

// The literal that follows `marker` in `script`.
std::string literal_after(const std::string& script, std::string_view marker) {
  const size_t at = script.find(marker);
  // EXPECT is used rather than ASSERT because the helper returns a string. A missing marker is
  // reported and an empty text is returned, so the caller's comparison fails as well.
  EXPECT_NE(at, std::string::npos) << marker;
  if (at == std::string::npos) return {};
  auto lit = read_literal(std::string_view(script).substr(at + marker.size()));
  EXPECT_TRUE(lit.has_value());
  return lit ? lit->first : std::string();
}

TEST(PowershellExtractTest, LiteralsHoldTheirTextExactly) {
  const std::string_view cases[] = {
      "",
      "plain",
      "O'Brien",
      "'",
      "''",
      "end'",
      "\xE2\x80\x98left\xE2\x80\x99 right",
      "\xE2\x80\x9Alow\xE2\x80\x9B high",
      "mixed '\xE2\x80\x99 pair",
      "$env:TEMP `n \"double\" stays literal",
      "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
  };
  // Each text is quoted and read back. An unescaped quote inside would either cut the value short
  // or leave a non-empty rest.
  for (std::string_view text : cases) {
    const std::string lit = powershell_single_quoted(text);
    auto back = read_literal(lit);
    ASSERT_TRUE(back.has_value()) << lit;
    EXPECT_EQ(back->first, text) << lit;
    EXPECT_TRUE(back->second.empty()) << lit;
  }
}

TEST(PowershellExtractTest, EveryQuoteCharacterIsDoubledWithItself) {
  EXPECT_EQ(powershell_single_quoted("O'Brien"), "'O''Brien'");
  // Each quote is doubled with a copy of itself, not with an apostrophe, while the literal's own
  // delimiters stay apostrophes.
  EXPECT_EQ(powershell_single_quoted("a\xE2\x80\x99s"), "'a\xE2\x80\x99\xE2\x80\x99s'");
  EXPECT_EQ(powershell_single_quoted("\xE2\x80\x98x"), "'\xE2\x80\x98\xE2\x80\x98x'");
  // Characters that merely share a leading byte with a quote are kept as they are.
  EXPECT_EQ(powershell_single_quoted("\xE2\x80\x94"), "'\xE2\x80\x94'");
}

TEST(PowershellExtractTest, BackslashesBecomeForwardSlashes) {
  EXPECT_EQ(with_forward_slashes("C:\\Users\\x\\AppData"), "C:/Users/x/AppData");
  EXPECT_EQ(with_forward_slashes("already/forward"), "already/forward");
}

TEST(PowershellExtractTest, ScriptCarriesPathsWithApostropheAndTypographicQuote) {
  const std::string archive = "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\ollama-gpu-libs.zip";
  // The literal is split after the hex escape because a \x escape would otherwise swallow the
  // following hex-digit letter of "app".
  const std::string dest = "C:\\Program Files\\Quill\xE2\x80\x99s \xE2\x80\x98" "app\xE2\x80\x99\\lib\\ollama";
  const std::string script = gpu_libs_extract_script(archive, dest);

  // Backslashes arrive as forward slashes, and the apostrophe and the multi-byte quotes come back
  // intact after unescaping.
  EXPECT_EQ(literal_after(script, "OpenRead("), "C:/Users/O'Brien/AppData/Local/Temp/ollama-gpu-libs.zip");
  EXPECT_EQ(literal_after(script, "$dest = "),
            "C:/Program Files/Quill\xE2\x80\x99s \xE2\x80\x98" "app\xE2\x80\x99/lib/ollama");
  // The literal ends where it should: the statement goes on right after it.
  const size_t open = script.find("OpenRead(");
  // 9 is the length of "OpenRead(". The rest must begin with the call's closing parenthesis and
  // semicolon, which shows that the closing quote was not read as an escape.
  auto lit = read_literal(std::string_view(script).substr(open + 9));
  ASSERT_TRUE(lit.has_value());
  EXPECT_EQ(lit->second.substr(0, 3), ");\n");
}

TEST(PowershellExtractTest, ScriptStatementsInOrder) {
  const std::string script = gpu_libs_extract_script("a.zip", "d");
  const char* in_order[] = {
      "Add-Type -AssemblyName System.IO.Compression.FileSystem;",
      "[System.IO.Compression.ZipFile]::OpenRead('a.zip')",
      "foreach ($entry in $zip.Entries)",
      "$entry.FullName -match '^lib/ollama/' -and $entry.Name -ne ''",
      "$rel = $entry.FullName.Substring(11);",
      "$target = Join-Path $dest $rel;",
      "{ continue }",
      "$dir = [IO.Path]::GetDirectoryName($target);",
      "[IO.Directory]::CreateDirectory($dir) | Out-Null",
      "[System.IO.Compression.ZipFileExtensions]::ExtractToFile($entry, $target, $true)",
      "$zip.Dispose()",
  };
  // Each fragment is searched for from where the previous one was found, so the fragments must
  // appear in this order. Starting at the found position, not past it, lets neighbouring fragments
  // overlap.
  size_t at = 0;
  for (const char* part : in_order) {
    const size_t found = script.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << script;
    at = found;
  }
}

}  // namespace
}  // namespace qm
