#include "src/gpu_powershell_script.h"

#include <array>

namespace qm {
namespace {

// UTF-8 forms of the characters PowerShell reads as a single quote.
constexpr std::array<std::string_view, 5> kSingleQuotes = {
    "'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};

}  // namespace

std::string powershell_single_quoted(std::string_view text) {
  std::string out = "'";
  size_t i = 0;
  while (i < text.size()) {
    bool quoted = false;
    for (std::string_view q : kSingleQuotes) {
      if (text.substr(i, q.size()) == q) {
        out.append(q).append(q);
        i += q.size();
        quoted = true;
        break;
      }
    }
    if (!quoted) out.push_back(text[i++]);
  }
  out.push_back('\'');
  return out;
}

std::string with_forward_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string gpu_libs_extract_script(std::string_view archive_text, std::string_view destination_text) {
  const std::string archive = powershell_single_quoted(with_forward_slashes(archive_text));
  const std::string dest = powershell_single_quoted(with_forward_slashes(destination_text));
  // The first failure ends the script with a non-zero exit code instead of
  // letting later statements run and report success.
  return "$ErrorActionPreference = 'Stop';\n"
         "Add-Type -AssemblyName System.IO.Compression.FileSystem;\n"
         "$dest = " + dest + ";\n"
         "$root = [IO.Path]::GetFullPath($dest).TrimEnd([char]'\\', [char]'/') + "
         "[IO.Path]::DirectorySeparatorChar;\n"
         "$zip = [System.IO.Compression.ZipFile]::OpenRead(" + archive + ");\n"
         "foreach ($entry in $zip.Entries) {\n"
         "  if ($entry.FullName -match '^lib/ollama/' -and $entry.Name -ne '') {\n"
         "    $rel = $entry.FullName.Substring(11);\n"
         "    $target = Join-Path $dest $rel;\n"
         // An entry whose name climbs out of the folder is never written.
         "    if (-not [IO.Path]::GetFullPath($target).StartsWith($root, "
         "[StringComparison]::OrdinalIgnoreCase)) { continue };\n"
         "    $dir = [IO.Path]::GetDirectoryName($target);\n"
         "    if ($dir -and -not (Test-Path -LiteralPath $dir)) "
         "{ [IO.Directory]::CreateDirectory($dir) | Out-Null };\n"
         "    [System.IO.Compression.ZipFileExtensions]::ExtractToFile($entry, $target, $true)\n"
         "  }\n"
         "};\n"
         "$zip.Dispose()\n";
}

}  // namespace qm
