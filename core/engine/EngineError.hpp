#pragma once

#include <optional>
#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// The engine's own failures. what() is the text the user sees.
class EngineError : public Error {
public:
    enum class Kind { contentMissing, storageUnavailable, contentDamaged, networkPaused };

    // `name`: the file, as its path in the folder.
    static EngineError contentMissing(const std::string& name);
    static EngineError storageUnavailable(const std::string& message);
    static EngineError contentDamaged(const std::string& name);
    static EngineError networkPaused();

    Kind kind() const { return kind_; }
    // The file's name or the message; nothing for networkPaused.
    const std::optional<std::string>& payload() const { return payload_; }
    std::string description() const { return what(); }

    bool operator==(const EngineError& other) const { return kind_ == other.kind_ && payload_ == other.payload_; }

private:
    EngineError(Kind kind, std::optional<std::string> payload, const std::string& text);

    Kind kind_;
    std::optional<std::string> payload_;
};

std::string toString(EngineError::Kind kind);

} // namespace vornhale
