/*
 * Translates between the tables' numbers and the system's identifiers, and between this program's
 * exceptions and the errors the system understands. Identifiers convert both ways, with the root
 * and trash containers as special cases. Errors pass through a chain of type checks, each helper
 * answering for one family of exceptions, and what none of them claims ends as a generic Cocoa
 * error that carries the exception's text.
 */
#include "fileprovider/ItemIdentifiers.hpp"

#include <charconv>
#include <string>

#include "core/engine/EngineError.hpp"
#include "fileprovider/ItemRecord.hpp"
#include "fileprovider/ReplicaError.hpp"
#include "storage/ProviderError.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

const Logger& fileProviderLog() {
    // Built once on first use, even when several threads ask at the same time, and shared by all
    // callers.
    static const Logger log("app.kelvo.vornhale.fileprovider", "fileprovider");
    return log;
}

// Accepts the two container names or a positive decimal number: "7" and "+7" give 7, while "7x",
// "-7" and an empty text give nothing.
std::optional<std::int64_t> itemID(const fp::ItemIdentifier& identifier) {
    if (identifier == fp::rootContainerItemIdentifier) return ItemRecord::root;
    if (identifier == fp::trashContainerItemIdentifier) return ItemRecord::trash;
    std::string_view digits = identifier;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // from_chars alone would take a sign of its own after ours, and stop before trailing text.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The first test catches a number beyond 64 bits, the second any text left after the digits.
    if (problem != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // The root and the trash have numbers below 1 and are reached only by their container names,
    // so "0" and "-1" are refused.
    if (negative || value < 1) return std::nullopt;
    return value;
}

fp::ItemIdentifier itemIdentifier(std::int64_t id) {
    // Both containers must be caught before the decimal form, since itemID would not read their
    // numbers back.
    if (id == ItemRecord::trash) return fp::trashContainerItemIdentifier;
    if (id == ItemRecord::root) return fp::rootContainerItemIdentifier;
    return std::to_string(id);
}

namespace {

// Empty user info: the description is the code's usual text.
fp::Error plain(int code) { return fp::Error::fileProvider(code); }

// Nothing is returned for other kinds, which sends the caller on to its later checks.
std::optional<fp::Error> fromReplica(const ReplicaError& error) {
    if (std::holds_alternative<ReplicaError::NotEmpty>(error.which()))
        return plain(fp::fileProviderCode::directoryNotEmpty);
    if (const auto* missing = std::get_if<ReplicaError::NoSuchItem>(&error.which()))
        return fp::Error::noSuchItem(itemIdentifier(missing->id));
    return std::nullopt;
}

std::optional<fp::Error> fromProvider(const ProviderError& error) {
    switch (error.code()) {
    case ProviderError::Code::unauthorized:
    case ProviderError::Code::invalidConfiguration:
        return plain(fp::fileProviderCode::notAuthenticated);
    case ProviderError::Code::rateLimited:
    case ProviderError::Code::unavailable:
        return plain(fp::fileProviderCode::serverUnreachable);
    case ProviderError::Code::quotaExceeded:
        return plain(fp::fileProviderCode::insufficientQuota);
    // What is missing is the stored content and not the item, so this is told as an unreadable
    // file. Answering noSuchItem would tell the system that the item itself is gone.
    case ProviderError::Code::notFound:
        return fp::Error::cocoa(fp::cocoaCode::fileReadCorruptFile, error.description());
    case ProviderError::Code::other:
        break;
    }
    return std::nullopt;
}

fp::Error fromEngine(const EngineError& error) {
    switch (error.kind()) {
    case EngineError::Kind::contentMissing:
    case EngineError::Kind::contentDamaged:
        return fp::Error::cocoa(fp::cocoaCode::fileReadCorruptFile, error.description());
    case EngineError::Kind::storageUnavailable:
        return plain(fp::fileProviderCode::serverUnreachable);
    case EngineError::Kind::networkPaused:
        return fp::Error::fileProvider(fp::fileProviderCode::serverUnreachable, error.description());
    }
    // Reached by any kind the switch does not list.
    return fp::Error::cocoa(fp::cocoaCode::xpcConnectionReplyInvalid, error.description());
}

} // namespace

// The order decides the answer. Replica and provider errors with a mapping, and all engine errors,
// are reported as themselves even after a stop was requested, so a stop does not hide a known
// cause. Any other exception raised once a stop is requested counts as cancelled.
fp::Error fileProviderError(const std::exception& error, std::stop_token stop) {
    if (const auto* replica = dynamic_cast<const ReplicaError*>(&error))
        if (auto mapped = fromReplica(*replica)) return *mapped;
    if (const auto* provider = dynamic_cast<const ProviderError*>(&error))
        if (auto mapped = fromProvider(*provider)) return *mapped;
    if (const auto* engine = dynamic_cast<const EngineError*>(&error)) return fromEngine(*engine);
    if (dynamic_cast<const OperationCancelled*>(&error) || stop.stop_requested())
        return fp::Error::cocoa(fp::cocoaCode::userCancelled);
    // Errors of the two domains named here pass through unchanged; one of another domain is
    // rewrapped below with only its text kept.
    if (const auto* framework = dynamic_cast<const fp::Error*>(&error))
        if (framework->domain() == fp::ErrorDomain::fileProvider || framework->domain() == fp::ErrorDomain::cocoa)
            return *framework;
    return fp::Error::cocoa(fp::cocoaCode::xpcConnectionReplyInvalid, error.what());
}

// Rethrows to recover the type, so the pointer must hold an exception; rethrowing a null one is
// undefined.
fp::Error fileProviderError(const std::exception_ptr& error, std::stop_token stop) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return fileProviderError(e, stop);
    } catch (...) {
        // Something not derived from std::exception has no text to pass on, so only the stop
        // request can tell more about it.
        if (stop.stop_requested()) return fp::Error::cocoa(fp::cocoaCode::userCancelled);
        return fp::Error::cocoa(fp::cocoaCode::xpcConnectionReplyInvalid, "unknown failure");
    }
}

fp::Error enumerationError(const std::exception& error) {
    // Logged before mapping, because several mapped errors carry just a code and lose the original
    // text.
    fileProviderLog().error("enumeration failed: {}", error.what());
    return fileProviderError(error);
}

} // namespace vornhale
