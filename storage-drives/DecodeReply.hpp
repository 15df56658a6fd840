#pragma once

#include <nlohmann/json.hpp>

#include "platform/Error.hpp"
#include "storage/JsonFormatError.hpp"

namespace vornhale::drives {

// "The service sent a reply that could not be understood (HTTP <status>)."
[[noreturn]] void throwUnreadableReply(int status);

// A drive reply decoded into T with T's own from_json; members T does not read are
// ignored. Any failure is ProviderError::other, never a JSON error.
template <typename T> T decodeReply(const Bytes& body, int status) {
    auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) throwUnreadableReply(status);
    try {
        return value.template get<T>();
    } catch (const nlohmann::json::exception&) {
        throwUnreadableReply(status);
    } catch (const JsonFormatError&) {
        throwUnreadableReply(status);
    }
}

} // namespace vornhale::drives
