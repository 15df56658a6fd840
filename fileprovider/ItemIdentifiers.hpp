#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>

#include "fp/Error.hpp"
#include "fp/ItemIdentifier.hpp"
#include "platform/Log.hpp"

namespace vornhale {

// Every message of the extension goes through this logger.
const Logger& fileProviderLog();

// The item id an identifier names: 0 for the root, -1 for the trash, a stored item's id
// (at least 1) for its decimal text; nothing for any other text.
std::optional<std::int64_t> itemID(const fp::ItemIdentifier& identifier);

// The identifier the system is handed for an item id.
fp::ItemIdentifier itemIdentifier(std::int64_t id);

// The error the system receives for any failure. A failure that comes once `stop` was
// requested counts as a cancellation, whatever it says.
fp::Error fileProviderError(const std::exception& error, std::stop_token stop = {});
fp::Error fileProviderError(const std::exception_ptr& error, std::stop_token stop = {});

// A failed enumeration: logged, then handed over as fileProviderError gives it.
fp::Error enumerationError(const std::exception& error);

} // namespace vornhale
