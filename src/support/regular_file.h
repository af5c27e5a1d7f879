#pragma once
// Opening a file at a path that anyone may have changed (the data folder, the
// logs, the program's own folder): whatever stands there, the open never
// waits and hands back nothing but a regular file.
#include <filesystem>
#include <optional>
#include <string>

#include "support/fd.h"
#include "support/result.h"

namespace bc {

enum class OpenFor {
    Reading,
    // Writing at the end, the file created (readable by the user alone) when
    // it is missing.
    Appending,
};

// The regular file at `path`, opened close-on-exec and in blocking mode; none
// when nothing is at the path (for appending: nor a folder to make it in). A FIFO
// at the path is never waited on: it, a folder, a device or a socket is an
// error, and so is a link that leads nowhere, as the file it names may only
// be out of reach for now. Every error's text starts with the path and says
// why. Safe on any thread.
// A FIFO, a device, a folder or a socket at the path is not even opened.
Result<std::optional<proc::Fd>> open_regular_file(const std::filesystem::path& path, OpenFor how);

// "{path} is not a regular file but a FIFO" (a folder, a socket, a device),
// for what stat gave as `mode`.
std::string not_regular_file(const std::filesystem::path& path, unsigned mode);

}  // namespace bc
