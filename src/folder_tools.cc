/*
 * Serves two folder commands: list_dir reads a folder through list_folder, decodes each name as
 * lossy UTF-8, drops hidden names and the names node_modules and target, joins each kept name onto
 * the given path and stable-sorts folders first, then by bytes. pick_workspace_folder passes back
 * the dialog plugin's choice, or null on cancel. compare_dir_entries gives JSON entries the same
 * order through sorts_before.
 */
#include "src/folder_tools.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/list_folder.h"
#include "common/lossy_utf8.h"
#include "common/nul_text.h"
#include "common/path_join.h"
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
  // When the kinds differ, returning a_dir is true only when a is the folder.
  if (a_dir != b_dir) return a_dir;
  return a_name < b_name;
}

bool is_listed(std::string_view name) {
  // The names "." and ".." also start with '.', so they are never listed.
  return !name.starts_with('.') && name != "node_modules" && name != "target";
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
  QM_ASSIGN_OR_RETURN(const char* os, os_path(path));
  QM_ASSIGN_OR_RETURN(std::vector<FolderEntry> listed, list_folder(os));
  std::vector<DirEntry> entries;
  for (FolderEntry& e : listed) {
    // Filtering after decoding keeps two names that differ only in invalid bytes, even though both
    // decode to the same text.
    std::string name = lossy_utf8(e.name);
    if (!is_listed(name)) continue;
    std::string full = join_path(path, name);
    entries.push_back({std::move(name), std::move(full), e.is_dir});
  }
  // stable_sort keeps list_folder's order for entries that compare equal, such as two names
  // decoded to the same text.
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    return sorts_before(a.is_dir, a.name, b.is_dir, b.name);
  });
  Json out = Json::array();
  for (const DirEntry& e : entries) out.push_back(to_json(e));
  return out;
}

}  // namespace qm
