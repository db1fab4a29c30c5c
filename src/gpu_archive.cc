/*
 * Extracts the GPU libraries from a release archive with libarchive. extract_gpu_libs walks the
 * entry headers in order, maps each name through gpu_lib_relative_name, and passes regular files
 * and symbolic links to their writers. Both writers go through place_at, which makes a temporary
 * item beside the target and renames it over the target. The one archive reader is shared: a
 * regular file's data is read by write_regular_file right after its header, before the next header
 * is asked for.
 */
#include "src/gpu_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "common/os_error.h"
#include "common/replace_file.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGpuLibPrefix = "lib/ollama/";

// Lowers ASCII letters only, so the match never depends on the locale; other bytes, including
// UTF-8 ones, pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_gpu_lib_prefix(std::string_view name) {
  if (name.size() < kGpuLibPrefix.size()) return false;
  for (size_t i = 0; i < kGpuLibPrefix.size(); ++i) {
    // The prefix is all lowercase, so "LIB/Ollama/x" matches; the rest of the name keeps its case.
    if (ascii_lower(name[i]) != kGpuLibPrefix[i]) return false;
  }
  return true;
}

Err os_failure(const fs::path& path, int errnum) {
  return Err(path.string() + ": " + os_error_text(errnum), errnum);
}

Err archive_failure(struct archive* a, const fs::path& archive) {
  const char* msg = archive_error_string(a);
  // libarchive may give a null or empty message, and then the fixed text is used.
  return Err(archive.string() + ": " + (msg && *msg ? msg : "cannot read the archive"));
}

// Makes a new item beside `target` with `create` and moves it over `target`
// with one rename (see create_beside), so readers of `target` see either the
// old or the new item, and an item already at `target` (a link too) is
// replaced rather than written through. `fill` writes the new item's contents.
Status place_at(const fs::path& target, const std::function<Status(const std::string& tmp)>& create,
                const std::function<Status(const std::string& tmp)>& fill) {
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return os_failure(parent, ec.value());
  QM_ASSIGN_OR_RETURN(const std::string tmp, create_beside(target.string(), create));
  // On a failed fill the temporary is removed, so no half-written item stays beside the target,
  // and the target itself is left as it was.
  if (Status filled = fill(tmp); !filled.ok()) {
    ::unlink(tmp.c_str());
    return filled;
  }
  if (Status moved = rename_over(tmp, target.string()); !moved.ok()) return os_failure(target, moved.code());
  return Status::Ok();
}

Status write_regular_file(struct archive* a, struct archive_entry* e, const fs::path& archive,
                          const fs::path& target) {
  // Permission bits of the entry (never set-id bits); the umask applies.
  mode_t mode = archive_entry_perm(e) & 0777;
  // An entry carrying no permission bits would become an unreadable library, so it gets 0644.
  if (mode == 0) mode = 0644;
  int fd = -1;
  auto create = [&](const std::string& tmp) -> Status {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    return fd >= 0 ? Status::Ok() : Status(os_failure(tmp, errno));
  };
  auto fill = [&](const std::string& tmp) -> Status {
    const int r = archive_read_data_into_fd(a, fd);
    // The descriptor is closed before the read result is checked, so it never leaks; a read
    // failure is reported in place of a close failure.
    const int close_err = ::close(fd) == 0 ? 0 : errno;
    if (r != ARCHIVE_OK) return archive_failure(a, archive);
    if (close_err != 0) return os_failure(tmp, close_err);
    return Status::Ok();
  };
  return place_at(target, create, fill);
}

// Only links to a sibling by plain file name: such a link can never lead out
// of the folder, whatever else the archive holds.
Status write_symlink(struct archive_entry* e, const fs::path& target) {
  const char* to = archive_entry_symlink(e);
  // A link entry without a target is skipped and still counts as success.
  if (!to) return Status::Ok();
  const std::string_view link(to);
  if (link.empty() || link == "." || link == ".." || link.find('/') != std::string_view::npos) {
    return Status::Ok();
  }
  auto create = [&](const std::string& tmp) -> Status {
    return ::symlink(to, tmp.c_str()) == 0 ? Status::Ok() : Status(os_failure(tmp, errno));
  };
  auto fill = [](const std::string&) { return Status::Ok(); };
  return place_at(target, create, fill);
}

}  // namespace

std::optional<fs::path> gpu_lib_relative_name(std::string_view full_name) {
  if (!has_gpu_lib_prefix(full_name)) return std::nullopt;
  const size_t last_slash = full_name.rfind('/');
  // A name ending in "/", such as "lib/ollama/cuda_v12/", is a folder entry.
  if (last_slash + 1 == full_name.size()) return std::nullopt;  // a folder entry
  // For example "lib/ollama/cuda_v12/libx.so" gives "cuda_v12/libx.so".
  const fs::path rel(full_name.substr(kGpuLibPrefix.size()));
  if (rel.is_absolute()) return std::nullopt;
  const fs::path norm = rel.lexically_normal();
  // "lib/ollama/a/../../x" normalises to "../x" and is refused.
  if (norm.empty() || *norm.begin() == "..") return std::nullopt;
  const fs::path file = norm.filename();
  // "lib/ollama/a/.." normalises to "." and is refused here.
  if (file.empty() || file == "." || file == "..") return std::nullopt;
  return norm;
}

Status extract_gpu_libs(const fs::path& archive, const fs::path& gpu_lib_dir) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
  struct archive* a = reader.get();
  if (!a) return Err("cannot allocate an archive reader");
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return archive_failure(a, archive);
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // Headers that come with a warning are still handled; only worse results end the extraction.
    if (r < ARCHIVE_WARN) return archive_failure(a, archive);
    const char* name = archive_entry_pathname(e);
    // When the name cannot be converted to the native form, the UTF-8 form is tried instead.
    if (!name) name = archive_entry_pathname_utf8(e);
    if (!name) continue;
    const auto rel = gpu_lib_relative_name(name);
    // The data of a skipped entry is passed over by the next header read.
    if (!rel || archive_entry_hardlink(e)) continue;
    Status written;
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        written = write_regular_file(a, e, archive, gpu_lib_dir / *rel);
        break;
      case AE_IFLNK:
        written = write_symlink(e, gpu_lib_dir / *rel);
        break;
      default:
        break;
    }
    if (!written.ok()) return written;
  }
  // Closing can still report a failure that is found only at the end of the archive.
  if (archive_read_close(a) != ARCHIVE_OK) return archive_failure(a, archive);
  return Status::Ok();
}

}  // namespace qm
