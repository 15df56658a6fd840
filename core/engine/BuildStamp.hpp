#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vornhale {

// A short text naming one build of an executable on disk: its version, "-", and the
// executable's modification time in whole seconds since 1970. The same version installed
// at another time gets another stamp.
class BuildStamp {
public:
    BuildStamp() = delete;

    // The stamp of the executable at `executable`, built as `version` ("?" when it has
    // none); nothing when the file cannot be found.
    static std::optional<std::string> of(const std::filesystem::path& executable,
                                         const std::optional<std::string>& version);
    // The stamp of an executable of this build (the version compiled in).
    static std::optional<std::string> of(const std::filesystem::path& executable);
    // The running process's stamp, made once on first use and kept ever after.
    static const std::optional<std::string>& running();
};

} // namespace vornhale
