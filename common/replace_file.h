// Replacing a file-system item in one step: the new item is made under a
// fresh hidden name beside its place and renamed over it, so a reader (or a
// crash) sees the old item or the new one, never a part, and a link at the
// place is replaced rather than written through.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm {

// Makes a new item beside `target`, named ".<name>.<pid>-<n>.part", with
// `create(tmp)`, trying the next name while `create` fails with the kind
// EEXIST (a leftover of an earlier run). Answers the name made.
// Errors: the first other failure of `create` (or its 100th EEXIST), as it
// gave it.
Result<std::string> create_beside(const std::string& target,
                                  const std::function<Status(const std::string& tmp)>& create);

// Renames `tmp` over `target`; when that fails, removes `tmp`.
// Errors: the OS error of the rename (kind: its errno).
Status rename_over(const std::string& tmp, const std::string& target);

// Replaces the file `path` with `bytes`: a new file beside it (permission
// `mode`, less the umask), written and flushed to disk, then renamed over it.
// The folder must exist. Errors: the OS error text (kind: its errno); no
// temporary file is left behind.
Status replace_file(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace qm
