/*
 * Cleans, measures, shortens and tests the names and keys of stored objects under a set of rules.
 * Cleaning composes the name, drops single scalars, deletes sequences, then takes off prefixes and
 * trims both ends until nothing changes. Reserved names and length limits are not applied there,
 * so a caller has to use isReserved, length and prefix on the result. The rules are only read
 * here, and the shared sets are built once, on first use.
 */
#include "storage/KeyNaming.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/Text.hpp"

namespace vornhale {

namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes the scalar starting at s[i] of valid UTF-8 and gives its byte length.
char32_t scalarAt(std::string_view s, std::size_t i, std::size_t* length) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) {
        *length = 1;
        return b;
    }
    std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    n = std::min(n, s.size() - i);
    // The shift leaves just the payload bits of the lead byte, 0x0f for three bytes. For E2 82 AC
    // that gives 2, then 0x82, then 0x20AC, the euro sign.
    char32_t c = b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(i + k) & 0x3f);
    *length = n;
    return c;
}

// Steps back over continuation bytes (10xxxxxx) to the lead byte. The text must not be empty, or
// size() - 1 wraps around.
std::size_t lastScalarStart(std::string_view s) {
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    return i;
}

// Control characters and the slash go whatever the rules say, so even empty rules yield a single
// segment.
bool dropsScalar(const KeyNaming& rules, char32_t c) {
    return c < 0x20 || c == 0x7f || c == U'/' || rules.removed.contains(c);
}

// One pass from left to right; what a deletion joins together is not searched again. Taking
// "_vti_" out of "_v_vti_ti_" therefore leaves "_vti_".
void replaceAll(std::string& s, std::string_view what) {
    if (what.empty()) return;
    std::string out;
    out.reserve(s.size());
    std::size_t from = 0;
    for (std::size_t at; (at = s.find(what, from)) != std::string::npos; from = at + what.size())
        out.append(s, from, at - from);
    out.append(s, from, std::string::npos);
    s = std::move(out);
}

// Removes `entry` from the start of `s` when `s` begins with it, compared
// character by character (grapheme clusters, canonically). True when it did.
bool removeCharacterPrefix(std::string& s, const std::string& entry) {
    // An empty entry would match every time and keep the loop in clean running for ever.
    if (entry.empty()) return false;
    if (isAscii(s) && isAscii(entry)) {
        // Control characters are already gone, so each ASCII byte is one character.
        if (!s.starts_with(entry)) return false;
        s.erase(0, entry.size());
        return true;
    }
    const std::size_t count = text::graphemes(entry).size();
    const auto bounds = text::graphemeBoundaries(s);
    if (bounds.size() - 1 < count) return false;
    const std::size_t end = bounds[count];
    // Whole characters are compared, so the entry "e" does not cut into a name that begins with
    // "é", and an "é" written as two scalars still matches the composed one.
    if (text::nfc(std::string_view(s).substr(0, end)) != text::nfc(entry)) return false;
    s.erase(0, end);
    return true;
}

// ASCII text needs no Unicode tables: shift the letters from..from+25 by `by`.
std::string shiftAsciiLetters(std::string_view s, char from, int by) {
    std::string out(s);
    for (char& c : out)
        if (c >= from && c <= from + 25) c = static_cast<char>(c + by);
    return out;
}

// Full upper-case mapping with no locale.
std::string upper(std::string_view s) {
    if (isAscii(s)) return shiftAsciiLetters(s, 'a', 'A' - 'a');
    return text::upper(s);
}

std::string lowerFolded(std::string_view s) {
    if (isAscii(s)) return shiftAsciiLetters(s, 'A', 'a' - 'A');
    return text::fold(s);
}

bool holdsControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

} // namespace

std::string KeyNaming::clean(std::string_view name) const {
    const std::string composed = text::nfc(name);

    std::string s;
    s.reserve(composed.size());
    for (std::size_t i = 0, n = 0; i < composed.size(); i += n) {
        char32_t c = scalarAt(composed, i, &n);
        if (!dropsScalar(*this, c)) s.append(composed, i, n);
    }

    // The name is already composed, so each sequence has to be composed too or the byte search
    // could miss it.
    for (const auto& sequence : removedSequences) replaceAll(s, text::nfc(sequence));

    // A removal can expose another prefix or a trimmed scalar, so repeat until stable.
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& entry : removedPrefixes) changed |= removeCharacterPrefix(s, entry);
        for (std::size_t n = 0; !s.empty() && trimmedAtStart.contains(scalarAt(s, 0, &n));) {
            s.erase(0, n);
            changed = true;
        }
        while (!s.empty()) {
            std::size_t start = lastScalarStart(s), n = 0;
            if (!trimmedAtEnd.contains(scalarAt(s, start, &n))) break;
            s.erase(start);
            changed = true;
        }
    }

    // Tested last, since the steps above can produce these: "../" becomes ".." once its slash is
    // dropped.
    if (s == "." || s == "..") return {};
    return s;
}

bool KeyNaming::isReserved(std::string_view name) const {
    if (!reservedNames.empty() && reservedNames.contains(lowerFolded(name))) return true;
    if (reservedStems.empty()) return false;
    // The stem ends at the first dot, not the last: "con.tar.gz" is tested as "CON".
    std::string_view stem = name.substr(0, std::min(name.find('.'), name.size()));
    return reservedStems.contains(upper(text::nfc(stem)));
}

std::int64_t KeyNaming::length(std::string_view s) const {
    // The units differ for the same text: U+1F600 counts 2 in UTF-16 and 4 in UTF-8 bytes.
    if (unit == Unit::utf16) return static_cast<std::int64_t>(text::utf16Length(s));
    return static_cast<std::int64_t>(s.size());
}

std::string KeyNaming::prefix(std::string_view name, std::int64_t limit) const {
    if (limit < 1) return {};
    if (length(name) <= limit) return std::string(name);
    std::int64_t total = 0;
    std::size_t end = 0;
    for (std::string_view character : text::graphemes(name)) {
        std::int64_t l = length(character);
        // Stops at the first character that does not fit rather than skipping it, so the result
        // stays a true beginning. "abcé" with a limit of 4 bytes gives "abc", as "é" needs two.
        if (total + l > limit) break;
        total += l;
        end += character.size();
    }
    return std::string(name.substr(0, end));
}

bool KeyNaming::isUsableSegment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && !holdsControl(name) && text::isValidUtf8(name);
}

bool KeyNaming::isUsable(std::string_view key) {
    if (key.empty()) return false;
    for (std::size_t from = 0;;) {
        std::size_t slash = key.find('/', from);
        // Empty pieces fail the segment test, so a leading, doubled or closing slash makes the
        // whole key unusable.
        if (!isUsableSegment(key.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from)))
            return false;
        if (slash == std::string_view::npos) return true;
        from = slash + 1;
    }
}

const std::unordered_set<char32_t>& KeyNaming::windowsCharacters() {
    static const std::unordered_set<char32_t> set = {U'"', U'*', U':', U'<', U'>', U'?', U'\\', U'|'};
    return set;
}

const std::unordered_set<std::string>& KeyNaming::windowsDevices() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> s = {"CON", "PRN", "AUX", "NUL"};
        for (char digit = '0'; digit <= '9'; ++digit) {
            s.insert(std::string("COM") + digit);
            s.insert(std::string("LPT") + digit);
        }
        return s;
    }();
    return set;
}

const KeyNaming& KeyNaming::portable() {
    static const KeyNaming rules{
        .removed = windowsCharacters(),
        .removedPrefixes = {".~", "~$"},
        .removedSequences = {"_vti_"},
        .trimmedAtStart = {U' '},
        .trimmedAtEnd = {U' ', U'.'},
        .reservedStems = windowsDevices(),
        .reservedNames = {".lock", "desktop.ini"},
        .unit = Unit::utf8Bytes,
        .maxNameLength = 64,
        .maxKeyLength = 1024,
    };
    return rules;
}

} // namespace vornhale
