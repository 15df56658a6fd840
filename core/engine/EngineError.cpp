/*
 * Makes the engine's errors through factories that pair a kind with the user's text and, in three
 * of the four, a payload; kind and payload together decide equality, the text does not.
 */
#include "core/engine/EngineError.hpp"

namespace vornhale {

EngineError::EngineError(Kind kind, std::optional<std::string> payload, const std::string& text)
    : Error(text), kind_(kind), payload_(std::move(payload)) {}

EngineError EngineError::contentMissing(const std::string& name) {
    return EngineError(Kind::contentMissing, name, "The stored content of " + name + " cannot be found.");
}

EngineError EngineError::storageUnavailable(const std::string& message) {
    // The message is both payload and text, so two storage failures are equal only when their
    // messages match.
    return EngineError(Kind::storageUnavailable, message, message);
}

EngineError EngineError::contentDamaged(const std::string& name) {
    return EngineError(Kind::contentDamaged, name, "The stored content of " + name + " came back damaged.");
}

EngineError EngineError::networkPaused() {
    // Only the base language is shipped; the text is also the key a translation would use.
    return EngineError(Kind::networkPaused, std::nullopt,
                       "Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.");
}

std::string toString(EngineError::Kind kind) {
    switch (kind) {
    case EngineError::Kind::contentMissing:
        return "contentMissing";
    case EngineError::Kind::storageUnavailable:
        return "storageUnavailable";
    case EngineError::Kind::contentDamaged:
        return "contentDamaged";
    case EngineError::Kind::networkPaused:
        return "networkPaused";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer.
    return "contentMissing";
}

} // namespace vornhale
