#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vornhale::files {

// Copies the open regular file `source` to a new file at `destination` (which must not
// exist): a clone sharing the data blocks where the file system can make one, else a copy
// of the bytes. The copy keeps the source's access and modification times, so that it
// shows the same version. Throws PosixError; EAGAIN, with nothing left at `destination`,
// when the source changed while it was copied. `copied`, when given, is told after each piece
// how many bytes from the start are in place at `destination`, so that a reader may follow
// the copy; a clone is in place whole at once.
using CopyProgress = std::function<void(std::int64_t copied)>;
void cloneFile(int source, const std::filesystem::path& destination, const CopyProgress& copied = {});

} // namespace vornhale::files
