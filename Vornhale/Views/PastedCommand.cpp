/*
 * Turns one pasted string into separate connection values by trying looser and looser readings.
 * The text is trimmed, a bare host is left alone, a leading ssh or sftp command is split into
 * words to find its destination, and that destination goes first to the URL parser and then to a
 * plain split at '@' and ':'. The caller's map is changed in place, and a value the text does not
 * mention keeps what it had.
 */
#include "Vornhale/Views/PastedCommand.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <QTextBoundaryFinder>
#include <QUrl>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vornhale::views {

namespace {

// A path equal to this counts as not chosen yet, so a pasted address may replace it.
const std::string defaultFolder = "~/vornhale";

// The byte ranges of the text's code points, each marked as white space or not.
struct CodePoint {
    std::size_t begin;
    std::size_t end;
    bool space;
};

std::vector<CodePoint> codePoints(const std::string& text) {
    std::vector<CodePoint> points;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t begin = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        // U8_NEXT moves at past the sequence and gives a negative c for ill-formed bytes; those
        // count as ordinary text and are kept from u_isUWhiteSpace.
        points.push_back({static_cast<std::size_t>(begin), static_cast<std::size_t>(at), c >= 0 && u_isUWhiteSpace(c)});
    }
    return points;
}

bool hasWhiteSpace(const std::string& text) {
    const auto points = codePoints(text);
    return std::any_of(points.begin(), points.end(), [](const CodePoint& p) { return p.space; });
}

// The words between runs of white space.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> found;
    std::optional<std::size_t> start;
    for (const CodePoint& point : codePoints(text)) {
        if (point.space) {
            if (start) found.push_back(text.substr(*start, point.begin - *start));
            start.reset();
        } else if (!start) {
            start = point.begin;
        }
    }
    if (start) found.push_back(text.substr(*start));
    return found;
}

std::size_t count(const std::string& text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

// A decimal whole number, a sign allowed, from 1 to 65535.
bool isPort(const std::string& text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (at == text.size()) return false;
    const bool negative = text[0] == '-';
    long value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
        // The cap keeps a long run of digits from overflowing and still lies above 65535, so
        // 99999999 stops at 100000 and is refused.
        value = std::min(value * 10 + (text[at] - '0'), 100000L);
    }
    if (negative) value = -value;
    return value >= 1 && value <= 65535;
}

// An address the URL parser takes, with a host; false leaves it to the plain form.
bool readAddress(std::map<std::string, std::string>& values, const std::string& destination) {
    const QUrl url(QString::fromStdString(destination), QUrl::StrictMode);
    // Nothing has been written yet, so a refusal leaves the map untouched for readPlain.
    if (!url.isValid() || url.host().isEmpty()) return false;
    values["host"] = url.host(QUrl::FullyDecoded).toStdString();
    const std::string user = url.userName(QUrl::FullyDecoded).toStdString();
    if (!user.empty()) values["username"] = user;
    if (url.port() >= 0) values["port"] = std::to_string(url.port());
    std::string path = url.path(QUrl::FullyDecoded).toStdString();
    if (path.empty() || path == "/") return true;
    const auto folder = values.find("path");
    const std::string current = folder == values.end() ? "" : trimmedWhiteSpace(folder->second);
    // A folder the user chose already stays.
    if (!current.empty() && current != defaultFolder) return true;
    // A path under the home folder loses its leading slash: /~/files becomes ~/files.
    if (path.starts_with("/~/")) path.erase(0, 1);
    values["path"] = path;
    return true;
}

void readPlain(std::map<std::string, std::string>& values, const std::string& destination) {
    std::string rest = destination;
    // The last '@' splits, so a user name may hold one itself: a@b@box gives user a@b and host
    // box.
    if (const auto at = destination.rfind('@'); at != std::string::npos) {
        const std::string user = destination.substr(0, at);
        if (!user.empty()) values["username"] = user;
        rest = destination.substr(at + 1);
    }
    // Only a single colon can part off a port: me@box:2222 gives host box and port 2222, while ::1
    // stays whole. A tail that is no port stays in the host.
    if (count(rest, ':') == 1) {
        const auto colon = rest.find(':');
        const std::string port = rest.substr(colon + 1);
        if (isPort(port)) {
            values["port"] = port;
            rest.erase(colon);
        }
    }
    values["host"] = rest;
}

} // namespace

std::string trimmedWhiteSpace(const std::string& text) {
    const auto points = codePoints(text);
    const auto first = std::find_if(points.begin(), points.end(), [](const CodePoint& p) { return !p.space; });
    if (first == points.end()) return "";
    const auto last = std::find_if(points.rbegin(), points.rend(), [](const CodePoint& p) { return !p.space; });
    return text.substr(first->begin, last->end - first->begin);
}

// Counted by grapheme boundaries, so a letter followed by a combining accent is one character;
// empty text gives 0.
std::size_t characterCount(const std::string& text) {
    const QString string = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
    std::size_t characters = 0;
    while (finder.toNextBoundary() != -1) ++characters;
    return characters;
}

void readPastedCommand(std::map<std::string, std::string>& values, const std::string& text) {
    const std::string trimmed = trimmedWhiteSpace(text);
    const bool marked = trimmed.find('@') != std::string::npos || trimmed.find("://") != std::string::npos;
    // A bare name or address (IPv6 included) is a host as typed.
    if (!marked && !hasWhiteSpace(trimmed) && (count(trimmed, ':') != 1 || trimmed.starts_with("["))) return;

    std::string destination = trimmed;
    if (trimmed.starts_with("ssh ") || trimmed.starts_with("sftp ")) {
        const std::vector<std::string> list = words(trimmed);
        std::optional<std::string> found;
        // The first word is the command itself. Of the words that are neither options nor a port,
        // the last wins: ssh -i key -p 2222 me@box reads key, then 2222 as the port, then settles
        // on me@box.
        for (std::size_t i = 1; i < list.size(); ++i) {
            const std::string& word = list[i];
            if ((word == "-p" || word == "-P") && i + 1 < list.size()) {
                values["port"] = list[++i];
            } else if (!word.starts_with("-")) {
                found = word;
            }
        }
        if (!found) return;
        destination = *found;
    }
    // A port in the destination is written after one from -p and so replaces it.
    if (destination.find("://") != std::string::npos && readAddress(values, destination)) return;
    readPlain(values, destination);
}

} // namespace vornhale::views
