// Test fixture: real archives written with libarchive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qm::testing {

struct ArchiveItem {
  enum Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string data;  // contents of a file
  Kind kind = kFile;
  std::string link;  // target of a symbolic or hard link
  unsigned perm = 0644;
};

// Items of each kind.
ArchiveItem file(std::string name, std::string data, unsigned perm = 0644);
ArchiveItem dir(std::string name);
ArchiveItem symlink(std::string name, std::string to);
ArchiveItem hardlink(std::string name, std::string to);

enum class ArchiveFormat { kTarGz, kZip };

// Writes `items`, in order, as an archive at `path`.
void write_archive(const std::filesystem::path& path, const std::vector<ArchiveItem>& items,
                   ArchiveFormat format = ArchiveFormat::kTarGz);

// The same archive as bytes.
std::string archive_bytes(const std::vector<ArchiveItem>& items, ArchiveFormat format = ArchiveFormat::kTarGz);

// Every path below `root` (links not followed), sorted, relative to `root`.
std::vector<std::string> tree(const std::filesystem::path& root);

}  // namespace qm::testing
