/*
 * Builds real tar.gz or zip archives with libarchive from a list of items, and lists a folder's
 * contents so tests can compare it. The four item helpers fill an ArchiveItem with its kind and a
 * default permission. write_archive turns each item, in list order, into one archive entry with a
 * fixed modification time. archive_bytes runs write_archive into a temporary file and returns that
 * file's contents. tree walks a folder and returns its relative paths, sorted.
 */
#include "tests/gpu/archive_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qm::testing {

namespace fs = std::filesystem;

ArchiveItem file(std::string name, std::string data, unsigned perm) {
  return ArchiveItem{std::move(name), std::move(data), ArchiveItem::kFile, "", perm};
}
ArchiveItem dir(std::string name) { return ArchiveItem{std::move(name), "", ArchiveItem::kDir, "", 0755}; }
ArchiveItem symlink(std::string name, std::string to) {
  return ArchiveItem{std::move(name), "", ArchiveItem::kSymlink, std::move(to), 0777};
}
ArchiveItem hardlink(std::string name, std::string to) {
  return ArchiveItem{std::move(name), "", ArchiveItem::kHardlink, std::move(to), 0644};
}

void write_archive(const fs::path& path, const std::vector<ArchiveItem>& items, ArchiveFormat format) {
  struct archive* a = archive_write_new();
  if (format == ArchiveFormat::kTarGz) {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const ArchiveItem& item : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_perm(e, item.perm);
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (item.kind) {
      case ArchiveItem::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
        break;
      case ArchiveItem::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        // Directories always get 0755, whatever perm the item carries.
        archive_entry_set_perm(e, 0755);
        break;
      case ArchiveItem::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.link.c_str());
        break;
      // A hard link carries no data of its own: it is written as a regular entry of size 0 that
      // names its target, and nothing follows its header.
      case ArchiveItem::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.link.c_str());
        archive_entry_set_size(e, 0);
        break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // Only files with contents get data written; an empty file is just its header.
    if (item.kind == ArchiveItem::kFile && !item.data.empty()) {
      archive_write_data(a, item.data.data(), item.data.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string archive_bytes(const std::vector<ArchiveItem>& items, ArchiveFormat format) {
  // mkstemp replaces the trailing XXXXXX and creates the file; the descriptor is closed at once
  // because write_archive reopens the file by name.
  char tmpl[] = "/tmp/qm-archive-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  write_archive(tmpl, items, format);
  std::ifstream in(tmpl, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(tmpl);
  return bytes;
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing root gives an empty list rather than an error.
  if (!fs::exists(root, ec)) return out;
  // Folders and files are both listed; by default the iterator does not descend into linked
  // folders, so a link appears once, as itself.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qm::testing
