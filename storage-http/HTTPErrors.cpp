/*
 * Turns what goes wrong in an HTTP exchange into storage errors along two paths: a status that did
 * arrive goes through providerError, a failed transfer through translateTransportError.
 * parseRetryAfter yields a delay in the form providerError accepts, reading the value first as a
 * number and then as a date. Redirect targets pass through displayedLocation before they enter a
 * message. The functions keep no state between calls.
 */
#include "storage-http/HTTPErrors.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>

namespace vornhale {

namespace {

// The result is a view into the argument, so it must not outlive that text. Input of nothing but
// white space comes back empty.
std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Only plain decimal forms; strtod alone would take "inf", "nan" and hexadecimal.
std::optional<double> decimalNumber(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool digit = false;
    for (char c : s) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            digit = true;
        else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E')
            return std::nullopt;
    }
    if (!digit) return std::nullopt;
    // strtod needs a terminating zero, which a view does not promise, hence the copy.
    std::string copy(s);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    // The character filter lets malformed input such as "1-2" or "1e" through; strtod stops before
    // the end of these, and the leftover refuses them.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// Gives -1 for anything but digits, which the caller tests as a negative field. It does not check
// for overflow: httpDate passes two or four characters, so 9999 is the largest result.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "EEE, dd MMM yyyy HH:mm:ss zzz" with the zone GMT.
std::optional<std::chrono::sys_seconds> httpDate(std::string_view s) {
    // The order matters: Sunday is index 0, as in the encoding of std::chrono::weekday compared
    // with below.
    static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
        s[22] != ':' || s.substr(25) != " GMT")
        return std::nullopt;
    auto dayName = s.substr(0, 3);
    int weekday = -1;
    for (std::size_t i = 0; i < days.size(); ++i)
        if (days[i] == dayName) weekday = static_cast<int>(i);
    // Calendar months count from 1, so "Nov" at index 10 becomes 11; -1 marks an unknown name.
    int month = -1;
    for (std::size_t i = 0; i < months.size(); ++i)
        if (months[i] == s.substr(8, 3)) month = static_cast<int>(i) + 1;
    int day = number(s.substr(5, 2)), year = number(s.substr(12, 4));
    int hour = number(s.substr(17, 2)), minute = number(s.substr(20, 2)), second = number(s.substr(23, 2));
    // A second of 60 is let in and carries over: 23:59:60 gives midnight of the next day. Day 0
    // passes here and falls to the calendar check below.
    if (weekday < 0 || month < 0 || day < 0 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60)
        return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    std::chrono::sys_days daysSince(date);
    // A weekday that contradicts the date refuses the whole value: 6 Nov 1994 was a Sunday, so
    // "Mon, 06 Nov 1994 08:49:37 GMT" yields none.
    if (std::chrono::weekday(daysSince).c_encoding() != static_cast<unsigned>(weekday)) return std::nullopt;
    return daysSince + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

} // namespace

ProviderError providerError(int status, const std::string& message, std::optional<double> retryAfter,
                            const std::optional<std::string>& location) {
    // 503 and 507 also lie in the 500 to 599 range tested last, so they have to be picked out
    // first or they would end as plain unavailability.
    if (status == 429 || status == 503) return ProviderError::rateLimited(retryAfter);
    if (status == 507) return ProviderError::quotaExceeded();
    if (status == 401 || status == 403) return ProviderError::unauthorized(message);
    if (status >= 300 && status <= 399) {
        std::string text = "The server redirects";
        if (location) text += " to " + displayedLocation(*location);
        return ProviderError::invalidConfiguration(text + fmt::format("; use the final address instead. (HTTP {})", status));
    }
    if (status == 408 || (status >= 500 && status <= 599)) return ProviderError::unavailable(message);
    return ProviderError::other(message);
}

std::optional<double> parseRetryAfter(const std::optional<std::string>& value, Date now) {
    if (!value) return std::nullopt;
    auto text = trimmed(*value);
    if (text.empty()) return std::nullopt;
    // "120" gives 120 and "-5" gives 0. Trying the number first takes nothing from dates, whose
    // letters fail the character filter.
    if (auto seconds = decimalNumber(text)) return *seconds < 0 ? 0.0 : *seconds;
    auto date = httpDate(text);
    // An unreadable value gives none rather than 0, which keeps it distinct from a date already
    // past.
    if (!date) return std::nullopt;
    double delay = std::chrono::duration<double>(*date - now).count();
    return delay < 0 ? 0.0 : delay;
}

namespace {

// libcurl's "Failed to connect to <host> port <n> after <t> ms: <reason>" told as a sentence of
// ours, with the host and port when libcurl named them.
std::string connectFailure(const std::string& text) {
    static constexpr std::string_view lead = "Failed to connect to ";
    static constexpr std::string_view portWord = " port ";
    const auto start = text.find(lead);
    if (start != std::string::npos) {
        const auto host = start + lead.size();
        const auto port = text.find(portWord, host);
        // Without a port word this stays npos, the loop is skipped and the general sentence
        // results. "Failed to connect to example.org port 443 after 12 ms" gives "Could not
        // connect to example.org port 443."
        auto digits = port == std::string::npos ? port : port + portWord.size();
        const auto first = digits;
        while (digits != std::string::npos && digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        if (port != std::string::npos && port > host && digits > first)
            return "Could not connect to " + text.substr(host, port - host) + " port " +
                   text.substr(first, digits - first) + ".";
    }
    return "Could not connect to the server.";
}

} // namespace

ProviderError translateTransportError(int curlCode, const std::string& errorText) {
    // The error buffer may be empty; libcurl's general text for the code then stands in.
    std::string message = errorText.empty() ? curl_easy_strerror(static_cast<CURLcode>(curlCode)) : errorText;
    // A server that answers with something other than HTTP: libcurl reads it as HTTP/0.9
    // and refuses that, or calls it a weird reply.
    if (curlCode == CURLE_WEIRD_SERVER_REPLY || message.find("Received HTTP/0.9 when not allowed") != std::string::npos)
        return ProviderError::unavailable("The server did not answer with HTTP.");
    // The test above has to precede this switch: libcurl reports a refused HTTP/0.9 answer as
    // CURLE_UNSUPPORTED_PROTOCOL, which would count here as a configuration error.
    switch (curlCode) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ProviderError::invalidConfiguration(message);
    // This code means that reading the data to upload failed on the local side, so the server is
    // not called unavailable.
    case CURLE_READ_ERROR:
        return ProviderError::other(message);
    case CURLE_COULDNT_CONNECT:
        return ProviderError::unavailable(connectFailure(message));
    default:
        return ProviderError::unavailable(message);
    }
}

std::string displayedLocation(std::string_view location) {
    // Fragment and query go first, so that a "://" or "@" inside them cannot be taken for part of
    // the authority.
    location = location.substr(0, location.find('#'));
    location = location.substr(0, location.find('?'));
    auto scheme = location.find("://");
    if (scheme == std::string_view::npos) {
        // A network-path reference ("//user@host/path") has an authority too.
        if (location.substr(0, 2) != "//") return std::string(location);
        scheme = 0;
    } else {
        scheme += 1;
    }
    std::size_t authority = scheme + 2;
    std::size_t authorityEnd = location.find('/', authority);
    auto at = location.substr(authority, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                                                   : authorityEnd - authority)
                  .rfind('@');
    if (at == std::string_view::npos) return std::string(location);
    return std::string(location.substr(0, authority)) + std::string(location.substr(authority + at + 1));
}

} // namespace vornhale
