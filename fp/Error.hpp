#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fp/ItemIdentifier.hpp"
#include "platform/Error.hpp"

namespace vornhale::fp {

class Item;

enum class ErrorDomain { fileProvider, cocoa, posix };

std::string toString(ErrorDomain domain);
std::optional<ErrorDomain> errorDomainFromString(std::string_view text);

// Codes of the File Provider error domain.
namespace fileProviderCode {
inline constexpr int notAuthenticated = -1000;
inline constexpr int filenameCollision = -1001;
inline constexpr int syncAnchorExpired = -1002;
inline constexpr int insufficientQuota = -1003;
inline constexpr int serverUnreachable = -1004;
inline constexpr int noSuchItem = -1005;
inline constexpr int directoryNotEmpty = -1007;
} // namespace fileProviderCode

// Codes of the Cocoa error domain.
namespace cocoaCode {
inline constexpr int fileNoSuchFile = 4;
inline constexpr int fileReadUnknown = 256;
inline constexpr int fileReadCorruptFile = 259;
inline constexpr int userCancelled = 3072;
inline constexpr int featureUnsupported = 3328;
inline constexpr int xpcConnectionReplyInvalid = 4101;
} // namespace cocoaCode

// An error as the framework hands it over: a domain and a code, its description, and for
// the two errors that name something, the missing item's identifier or the colliding item.
class Error : public vornhale::Error {
public:
    // The description is the usual text of the code when none is given.
    Error(ErrorDomain domain, int code, std::optional<std::string> description = std::nullopt);

    static Error fileProvider(int code, std::optional<std::string> description = std::nullopt);
    static Error cocoa(int code, std::optional<std::string> description = std::nullopt);
    static Error posix(int code, std::optional<std::string> description = std::nullopt);
    static Error noSuchItem(const ItemIdentifier& identifier);
    static Error collision(std::shared_ptr<const Item> existing);

    ErrorDomain domain() const { return domain_; }
    int code() const { return code_; }
    const std::string& description() const { return description_; }
    const std::optional<ItemIdentifier>& nonexistentItemIdentifier() const { return missing_; }
    const std::shared_ptr<const Item>& collidingItem() const { return colliding_; }

    bool is(ErrorDomain domain, int code) const { return domain_ == domain && code_ == code; }

    // Over a connection: {"domain", "code", "description"} and "noSuchItem" when present.
    // The colliding item does not travel.
    nlohmann::json toJson() const;
    // Anything that is not such an object reads as Cocoa 4101 carrying what it said.
    static Error fromJson(const nlohmann::json& value);

    // A caught failure as the framework hands it on: an fp::Error as it is, anything else as
    // Cocoa 4101 with its message.
    static Error from(const std::exception& failure);

    // The usual English text of a code.
    static std::string usualDescription(ErrorDomain domain, int code);

private:
    ErrorDomain domain_;
    int code_;
    std::string description_;
    std::optional<ItemIdentifier> missing_;
    std::shared_ptr<const Item> colliding_;
};

} // namespace vornhale::fp
