#pragma once

namespace vornhale::daemon {

// Whether this process can mount FUSE volumes at all: /dev/fuse opens for reading and
// writing, and a user who is not root has fusermount3 to mount with.
bool fuseUsable();

// Standard input and output lead nowhere once a program serves in the background; errors go
// to the log, and to standard error only when VORNHALE_LOG_STDERR=1 asks for it.
void detachFromTerminal();

} // namespace vornhale::daemon
