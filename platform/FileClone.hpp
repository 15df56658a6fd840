#pragma once

#include <filesystem>

namespace vornhale::files {

// Copies the open regular file `source` to a new file at `destination` (which must not
// exist): a clone sharing the data blocks where the file system can make one, else a copy
// of the bytes. The copy keeps the source's access and modification times, so that it
// shows the same version. Throws PosixError; EAGAIN, with nothing left at `destination`,
// when the source changed while it was copied.
void cloneFile(int source, const std::filesystem::path& destination);

} // namespace vornhale::files
