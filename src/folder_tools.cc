#include "src/folder_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "common/lossy_utf8.h"
#include "common/nul_text.h"
#include "common/os_error.h"
#include "framework/plugins/dialog.h"

namespace qm {
namespace {

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
};

// The ordering of compare_dir_entries over plain values. std::string_view
// compares through char_traits<char>, which orders bytes as unsigned: the
// code-point order of UTF-8.
bool sorts_before(bool a_dir, std::string_view a_name, bool b_dir, std::string_view b_name) {
  if (a_dir != b_dir) return a_dir;
  return a_name < b_name;
}

bool is_listed(std::string_view name) {
  return !name.starts_with('.') && name != "node_modules" && name != "target";
}

// The platform's join: one "/" between folder and name unless the folder
// already ends with one (or is empty).
std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A real folder, from the listing's own type; only a file system that does
// not report types costs a look-up (which does not follow links either).
bool entry_is_dir(DIR* dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  return ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Json to_json(const DirEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["is_dir"] = e.is_dir;
  return j;
}

}  // namespace

bool compare_dir_entries(const Json& a, const Json& b) {
  // find() on a value that is not an object finds nothing.
  auto is_dir = [](const Json& e) {
    auto it = e.find("is_dir");
    return it != e.end() && it->is_boolean() && it->get<bool>();
  };
  auto name = [](const Json& e) -> std::string_view {
    auto it = e.find("name");
    return it != e.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                             : std::string_view();
  };
  return sorts_before(is_dir(a), name(a), is_dir(b), name(b));
}

CommandResult pick_workspace_folder(const AppHandle& app) {
  auto chosen = app.plugin<DialogPlugin>().pick_folder(app);
  if (!chosen) return Json(nullptr);
  return Json(std::move(*chosen));
}

CommandResult list_dir(const AppHandle&, const std::string& path) {
  auto os = os_path(path);
  if (!os.ok()) return Err(os.error());
  DIR* dir = ::opendir(*os);
  if (!dir) return Err(last_os_error_text());
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    // The end, or an entry that cannot be read: readdir cannot step past
    // an error, so the listing ends with what was gathered.
    if (!e) break;
    std::string name = lossy_utf8(e->d_name);
    if (!is_listed(name)) continue;
    std::string full = join_path(path, name);
    entries.push_back({std::move(name), std::move(full), entry_is_dir(dir, e)});
  }
  ::closedir(dir);
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    return sorts_before(a.is_dir, a.name, b.is_dir, b.name);
  });
  Json out = Json::array();
  for (const DirEntry& e : entries) out.push_back(to_json(e));
  return out;
}

}  // namespace qm
