/*
 * Builds errors from a domain and a code, supplies a text when the caller gives none, and carries
 * them over a connection as JSON. The named constructors go through the one public constructor and
 * then attach the missing identifier or the colliding item. Reading JSON back does not throw for a
 * malformed object but yields a Cocoa error, so the receiver has an error to report either way.
 */
#include "fp/Error.hpp"

#include <cstring>

namespace vornhale::fp {

// These words travel in toJson, so changing one breaks the exchange with a process that still uses
// the old word.
std::string toString(ErrorDomain domain) {
    switch (domain) {
    case ErrorDomain::fileProvider:
        return "fileProvider";
    case ErrorDomain::cocoa:
        return "cocoa";
    case ErrorDomain::posix:
        return "posix";
    }
    // Reached only by a value outside the enumeration.
    return "cocoa";
}

std::optional<ErrorDomain> errorDomainFromString(std::string_view text) {
    // Matches exactly, case included, by comparing with toString. A new domain must join this
    // list, or its errors come back as Cocoa 4101.
    for (const auto domain : {ErrorDomain::fileProvider, ErrorDomain::cocoa, ErrorDomain::posix})
        if (toString(domain) == text) return domain;
    return std::nullopt;
}

std::string Error::usualDescription(ErrorDomain domain, int code) {
    // The number alone says nothing without its domain: 4 is a missing file in Cocoa but EINTR in
    // POSIX on Linux. The Cocoa and POSIX branches return, which leaves the last switch to File
    // Provider codes.
    if (domain == ErrorDomain::cocoa) {
        switch (code) {
        case cocoaCode::fileNoSuchFile:
            return "The file doesn’t exist.";
        case cocoaCode::fileReadUnknown:
            return "The file couldn’t be opened.";
        case cocoaCode::fileReadCorruptFile:
            return "The file couldn’t be opened because it isn’t in the correct format.";
        case cocoaCode::userCancelled:
            return "The operation was cancelled.";
        case cocoaCode::featureUnsupported:
            return "The requested operation couldn’t be completed because the feature is not supported.";
        case cocoaCode::xpcConnectionReplyInvalid:
            return "Couldn’t communicate with a helper application.";
        default:
            break;
        }
        return "The operation couldn’t be completed. (Cocoa error " + std::to_string(code) + ".)";
    }
    if (domain == ErrorDomain::posix)
        return "The operation couldn’t be completed. " + std::string(std::strerror(code));
    switch (code) {
    case fileProviderCode::notAuthenticated:
        return "The operation couldn’t be completed because you are not signed in.";
    case fileProviderCode::filenameCollision:
        return "An item with the same name already exists.";
    case fileProviderCode::syncAnchorExpired:
        return "The sync anchor has expired.";
    case fileProviderCode::insufficientQuota:
        return "There isn’t enough space available.";
    case fileProviderCode::serverUnreachable:
        return "The server can’t be reached.";
    case fileProviderCode::noSuchItem:
        return "The item doesn’t exist.";
    case fileProviderCode::directoryNotEmpty:
        return "The folder isn’t empty.";
    default:
        break;
    }
    return "The operation couldn’t be completed. (File Provider error " + std::to_string(code) + ".)";
}

// The base class is initialised first, so what() already holds the chosen text when description_
// copies it.
Error::Error(ErrorDomain domain, int code, std::optional<std::string> description)
    : vornhale::Error(description ? *description : usualDescription(domain, code)), domain_(domain), code_(code),
      description_(what()) {}

Error Error::fileProvider(int code, std::optional<std::string> description) {
    return Error(ErrorDomain::fileProvider, code, std::move(description));
}

Error Error::cocoa(int code, std::optional<std::string> description) {
    return Error(ErrorDomain::cocoa, code, std::move(description));
}

Error Error::posix(int code, std::optional<std::string> description) {
    return Error(ErrorDomain::posix, code, std::move(description));
}

// The identifier is attached after construction and goes along in toJson, so the other side learns
// which item is missing.
Error Error::noSuchItem(const ItemIdentifier& identifier) {
    Error error(ErrorDomain::fileProvider, fileProviderCode::noSuchItem);
    error.missing_ = identifier;
    return error;
}

Error Error::collision(std::shared_ptr<const Item> existing) {
    Error error(ErrorDomain::fileProvider, fileProviderCode::filenameCollision);
    error.colliding_ = std::move(existing);
    return error;
}

Error Error::from(const std::exception& failure) {
    // The copy keeps the domain, the code and any attached item, which a rebuild from the message
    // would lose.
    if (const auto* error = dynamic_cast<const Error*>(&failure)) return *error;
    return cocoa(cocoaCode::xpcConnectionReplyInvalid, failure.what());
}

nlohmann::json Error::toJson() const {
    nlohmann::json value = {{"domain", toString(domain_)}, {"code", code_}, {"description", description_}};
    // The key is left out when no item is named, and fromJson reads its absence as none.
    if (missing_) value["noSuchItem"] = *missing_;
    return value;
}

Error Error::fromJson(const nlohmann::json& value) {
    // Gives none for a missing key, a value that is not a string, or JSON that is no object, so
    // the callers below need no checks of their own.
    const auto text = [&](const char* key) -> std::optional<std::string> {
        if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return std::nullopt;
        return value[key].get<std::string>();
    };
    const auto domainText = text("domain");
    const auto domain = domainText ? errorDomainFromString(*domainText) : std::nullopt;
    // The domain is tested first: it is none for anything but an object, which ends the condition
    // before the code is looked up. {"code": 4} has no domain and so becomes Cocoa 4101, not Cocoa
    // 4.
    if (!domain || !value.contains("code") || !value["code"].is_number_integer())
        return cocoa(cocoaCode::xpcConnectionReplyInvalid, text("description"));
    Error error(*domain, value["code"].get<int>(), text("description"));
    error.missing_ = text("noSuchItem");
    return error;
}

} // namespace vornhale::fp
