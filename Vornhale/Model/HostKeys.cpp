/*
 * Keeps host keys in one process-wide map under a mutex, and derives from a storage's settings
 * both the map key and the port number. The key uses the port's text while the connection uses the
 * parsed number, so "22" and "022" are separate entries for one port.
 */
#include "Vornhale/Model/HostKeys.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace vornhale {

HostKeys& HostKeys::shared() {
    static HostKeys keys;
    return keys;
}

std::string HostKeys::key(const ProviderConfig& config) {
    const auto host = config.settings.find("host");
    const auto port = config.settings.find("port");
    // An absent port and a written "22" give the same key, such as "a|example|22".
    return config.id + "|" + (host == config.settings.end() ? std::string() : host->second) + "|" +
           (port == config.settings.end() ? std::string("22") : port->second);
}

int HostKeys::port(const ProviderConfig& config) {
    constexpr int standard = 22;
    const auto setting = config.settings.find("port");
    if (setting == config.settings.end()) return standard;
    std::string_view text = setting->second;
    // from_chars takes a "-" but no "+"; a "+" must be followed by a digit, not by a sign.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return standard;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "22x" stops before the end and falls back to 22.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return standard;
    // Parsing in 64 bits lets 3000000000 arrive here and become 0 instead of being cut to another
    // number.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(value);
}

std::optional<std::string> HostKeys::lookup(const std::string& key) const {
    std::lock_guard guard(lock_);
    const auto found = keys_.find(key);
    if (found == keys_.end()) return std::nullopt;
    return found->second;
}

void HostKeys::store(const std::string& key, const std::string& hostKey) {
    std::lock_guard guard(lock_);
    keys_[key] = hostKey;
}

} // namespace vornhale
