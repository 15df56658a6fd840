#include "platform/SecureRandom.hpp"

#include <cerrno>
#include <sys/random.h>

namespace vornhale {

Bytes secureRandomBytes(std::size_t size) {
    Bytes out(size);
    std::size_t got = 0;
    while (got < size) {
        // Large requests come back in pieces; each piece is as strong as the whole.
        const ssize_t n = ::getrandom(out.data() + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    return out;
}

} // namespace vornhale
