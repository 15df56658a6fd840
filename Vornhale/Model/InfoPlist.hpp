#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vornhale {

// The application's own information: the property list "Info.plist" that the build writes
// beside the program (XML or binary), read anew at each question.
class InfoPlist {
public:
    explicit InfoPlist(std::filesystem::path file) : file_(std::move(file)) {}

    // "Info.plist" in the folder of the running program.
    static std::filesystem::path besideProgram();

    // The key's value when it is text and not empty once spaces and tabs at both ends are
    // trimmed, trimmed; nothing for a missing or unreadable file, another type or no text.
    std::optional<std::string> string(const std::string& key) const;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

} // namespace vornhale
