#include "platform/Memory.hpp"

#include <malloc.h>

namespace vornhale::memory {

void releaseFree() { ::malloc_trim(0); }

} // namespace vornhale::memory
