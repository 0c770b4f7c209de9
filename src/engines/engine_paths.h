// Where the external engines are.
//
// Each engine (7zz, lsar, unar) is looked for first in the running program's own folder, where the
// build places it beside the program, then at its fixed path under /usr/bin. Never a PATH search:
// the environment cannot choose which program runs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/verification.h"

namespace orvanta {

// The engine `name` in `own_folder` when an executable file is there, else at its fixed path. The
// result is not checked further: a missing engine shows when it is started.
std::string engine_path_in(std::optional<std::string_view> own_folder, std::string_view name);

// The path of 7zz. Fails with "archive.engine_unavailable" (`engine`, retryable) only when neither
// the program's own folder can be determined nor the fixed path names a file.
std::expected<std::string, FailureRecord> engine_path_7z();

}  // namespace orvanta
