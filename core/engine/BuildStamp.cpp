#include "core/engine/BuildStamp.hpp"

#include <sys/stat.h>

#ifndef VORNHALE_VERSION
#error "VORNHALE_VERSION must be defined by the build"
#endif

namespace vornhale {

std::optional<std::string> BuildStamp::of(const std::filesystem::path& executable,
                                          const std::optional<std::string>& version) {
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0) return std::nullopt;
    // Whole seconds with the fraction dropped, toward zero also before 1970.
    long long seconds = st.st_mtim.tv_sec;
    if (seconds < 0 && st.st_mtim.tv_nsec > 0) ++seconds;
    return version.value_or("?") + "-" + std::to_string(seconds);
}

std::optional<std::string> BuildStamp::of(const std::filesystem::path& executable) {
    return of(executable, std::string(VORNHALE_VERSION));
}

const std::optional<std::string>& BuildStamp::running() {
    // stat follows the link to the executable the process was started from.
    static const std::optional<std::string> stamp = of("/proc/self/exe");
    return stamp;
}

} // namespace vornhale
