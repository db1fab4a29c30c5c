// The folder picker and the filtered, sorted folder listing. Neither keeps
// state, takes a lock of the desktop shell or writes anything.
#pragma once

#include <string>

#include "framework/app.h"
#include "common/json.h"
#include "src/command_result.h"

namespace qm {

// Opens the system folder chooser with nothing set on it and blocks the
// calling worker until the user closes it. Answers the chosen folder's full
// path (lossy UTF-8) or null when cancelled. Never fails.
CommandResult pick_workspace_folder(const AppHandle& app);

// The entries of folder `path` (opened exactly as given) as DirEntry objects
// {"name", "path", "is_dir"}, without names beginning with "." and without
// the names "node_modules" and "target" (byte for byte), stably sorted by
// compare_dir_entries. `path` of an entry is `path` and the name joined with
// one "/" unless `path` already ends with "/". `is_dir` is true only for a
// real folder, never for a symbolic link to one. An entry the enumeration
// cannot read ends the listing with what was gathered. A folder that cannot
// be opened answers the OS error's display text; a `path` that holds a NUL
// byte answers "the path holds a NUL byte" and nothing is listed.
CommandResult list_dir(const AppHandle& app, const std::string& path);

// The listing order: true when entry `a` sorts before entry `b`. Folders
// (`is_dir` true; missing or not a boolean counts as false) come first;
// then names (missing or not a text counts as "") compare byte by byte over
// UTF-8, a prefix before the longer name, no case folding or locale.
bool compare_dir_entries(const Json& a, const Json& b);

}  // namespace qm
