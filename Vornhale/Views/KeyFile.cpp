/*
 * Reads a chosen file into memory through one descriptor and refuses whatever is not a regular,
 * non-empty UTF-8 file within the size limit.
 */
#include "Vornhale/Views/KeyFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <unicode/utf8.h>

#include "platform/Files.hpp"

namespace vornhale::views {

namespace {

bool isUTF8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        UChar32 c = 0;
        // U8_NEXT moves the index past one character and sets c negative for an ill-formed
        // sequence, a truncated one at the end included.
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return false;
    }
    return true;
}

} // namespace

std::optional<std::string> KeyFile::read(const std::filesystem::path& file) {
    // Not blocking: opening a FIFO would wait for a writer.
    const files::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat status {};
    // Checking the open descriptor, not the path, ensures that the file tested is the one read.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::string text;
    char buffer[16384];
    while (text.size() <= largest) {
        // With 65536 bytes held, one more is asked for: if it arrives, the size becomes 65537 and
        // the file is refused below.
        const std::size_t wanted = std::min(sizeof buffer, largest + 1 - text.size());
        const ssize_t got = ::read(fd.get(), buffer, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.empty() || text.size() > largest || !isUTF8(text)) return std::nullopt;
    return text;
}

} // namespace vornhale::views
