// Moving a finished file into place without ever replacing what is there.
#pragma once

#include <string>

#include "common/result.h"

namespace qm {

// Renames `from` to `to` only when nothing exists at `to`, in one atomic step
// where the file system allows it (renameat2 with RENAME_NOREPLACE; else a
// hard link followed by removing `from`). On a file system that offers
// neither, the check and the rename are two steps. When `to` exists the error
// is "File exists (os error 17)" and `from` stays where it is; other
// failures give "<system message> (os error N)" and leave `from` as well.
Status rename_no_replace(const std::string& from, const std::string& to);

}  // namespace qm
