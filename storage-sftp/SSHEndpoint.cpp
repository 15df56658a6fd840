/*
 * Checks the typed host and port and produces the address to connect to. Both are trimmed first;
 * the host loses its brackets before it is checked, and the port text goes through a strict
 * decimal reader whose result must then pass a range check.
 */
#include "storage-sftp/SSHEndpoint.hpp"

#include <cstdint>

#include "storage-sftp/SettingsText.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

namespace {

// Optional sign, then digits only; nothing when that is not so or the value overflows.
std::optional<std::int64_t> decimal(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Tests before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // following 7 still fits INT64_MAX, but an 8 makes the limit 922337203685477579 and is
        // refused.
        if (value > (INT64_MAX - (text[i] - '0')) / 10) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

} // namespace

SSHEndpoint SSHEndpoint::parse(std::string_view hostText, const std::optional<std::string>& portText) {
    std::string host = settingstext::trim(hostText);
    // "[::1]" becomes "::1"; "[]" becomes empty and is reported as a missing host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) throw ProviderError::invalidConfiguration("Enter the server's host name or address.");
    if (settingstext::hasWhiteSpace(host) || host.find_first_of("/@") != std::string::npos)
        throw ProviderError::invalidConfiguration(
            "Enter only the server's host name or address, without sftp://, a user name or a path.");
    int port = 22;
    if (portText) {
        std::string trimmed = settingstext::trim(*portText);
        // Blank port text counts as none and keeps 22.
        if (!trimmed.empty()) {
            auto value = decimal(trimmed);
            if (!value || *value < 1 || *value > 65535)
                throw ProviderError::invalidConfiguration("The port must be a number between 1 and 65535.");
            port = static_cast<int>(*value);
        }
    }
    return SSHEndpoint{std::move(host), port};
}

std::string SSHEndpoint::label() const { return port == 22 ? host : host + ":" + std::to_string(port); }

} // namespace vornhale
