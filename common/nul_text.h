// Texts handed to the operating system as C strings (program arguments,
// environment values, file paths) end at their first NUL byte, so the system
// would act on a shorter text than the one given. These checks refuse such a
// text instead; every start of a program and every opening of a path that
// comes from outside goes through them.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qm {

// Fails with "<what> holds a NUL byte" when `text` holds one.
Status check_no_nul(std::string_view text, std::string_view what);

// `path` as the system takes it, or the refusal "the path holds a NUL byte".
// The pointer lives as long as `path` is unchanged.
Result<const char*> os_path(const std::string& path);

}  // namespace qm
