// Listing a folder with the type of each entry.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace qm {

struct FolderEntry {
  std::string name;     // the raw bytes of the name
  bool is_dir = false;  // a folder itself, never a link to one
};

// The entries of the folder `path` in the order read, without "." and "..".
// `is_dir` comes from the listing's own entry type; only a file system that
// reports none costs a look-up, which does not follow links either. A read
// error inside the listing ends it with the entries read so far (readdir
// cannot step past one).
// Errors: the folder cannot be opened (OS error text, kind: its errno).
Result<std::vector<FolderEntry>> list_folder(const std::string& path);

}  // namespace qm
