/*
 * Gathers standard output in one buffer for the whole process and shapes what goes into it, from
 * table rows and labelled fields to quoted shell words and byte counts. Printed text waits behind
 * a mutex until 64 KiB are pending or a caller flushes, so the end of a run needs flushOutput or
 * writeNow. A failed write does not throw; it is remembered, and outputFailed reports it.
 * Measuring, filtering and quoting share one UTF-8 decoder that steps over an invalid byte by
 * itself.
 */
#include "Vornhale/CommandLine/TerminalOutput.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <unicode/uchar.h>
#include <unistd.h>

#include "platform/ByteCount.hpp"
#include "platform/Text.hpp"

namespace vornhale::CommandLineInterface {

namespace {

// The lock guards both other fields. Nothing resets failed, so one lost write marks the whole run.
struct OutputBuffer {
    std::mutex lock;
    std::string pending;
    bool failed = false;
};

// A function's static is built at first use, and safely when several threads arrive together, so
// printing needs no set-up call.
OutputBuffer& output() {
    static OutputBuffer buffer;
    return buffer;
}

// Writes all of `bytes` to the descriptor; false when a write fails.
bool writeAll(int fd, std::string_view bytes) {
    // A single write may take only part of the bytes, so the rest goes round again. EINTR means a
    // signal came before anything was written, and the same bytes are tried once more.
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// The caller must hold the buffer's lock, which is not recursive. The pending bytes are dropped
// even after a failed write; kept, they would pile up and repeat whatever part had already gone
// out.
void flushLocked(OutputBuffer& buffer) {
    if (buffer.pending.empty()) return;
    if (!writeAll(STDOUT_FILENO, buffer.pending)) buffer.failed = true;
    buffer.pending.clear();
}

void append(std::string_view bytes) {
    auto& buffer = output();
    std::lock_guard guard(buffer.lock);
    buffer.pending.append(bytes);
    if (buffer.pending.size() >= 64 * 1024) flushLocked(buffer);
}

// Decodes one UTF-8 scalar at `at`; its length in `length`, or nothing for an invalid byte.
std::optional<char32_t> decode(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    // One byte until a whole scalar has passed every check, so a caller that adds the length after
    // a failure still moves on and its loop ends. The position must lie inside the text.
    length = 1;
    if (first < 0x80) return first;
    std::size_t count = 0;
    char32_t value = 0;
    char32_t least = 0;
    // The lead byte gives the number of bytes that follow, its own value bits and the least value
    // that needs this length. E2 82 AC starts with 2 and two more bytes, then grows to 0x82 and to
    // 0x20AC, the euro sign.
    if ((first & 0xE0) == 0xC0) count = 1, value = first & 0x1F, least = 0x80;
    else if ((first & 0xF0) == 0xE0) count = 2, value = first & 0x0F, least = 0x800;
    else if ((first & 0xF8) == 0xF0) count = 3, value = first & 0x07, least = 0x10000;
    else return std::nullopt;
    for (std::size_t i = 1; i <= count; ++i) {
        if (at + i >= text.size() || (byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past the end of Unicode are refused: C0 80 would
    // decode to 0, which is below 0x80.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    length = count + 1;
    return value;
}

bool isWide(char32_t scalar) {
    static constexpr std::array<std::pair<char32_t, char32_t>, 13> wide = {{
        {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
        {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
        {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
    }};
    for (const auto& [from, to] : wide) {
        if (scalar >= from && scalar <= to) return true;
    }
    return false;
}

bool plainForShell(char32_t scalar, std::string_view character);

} // namespace

std::string_view rawValue(Style style) {
    switch (style) {
    case Style::bold: return "1";
    case Style::dim: return "2";
    case Style::good: return "32";
    case Style::warning: return "33";
    case Style::bad: return "31";
    }
    // Reached only by a value outside the enumerators; 0 is the reset parameter.
    return "0";
}

// Searches through rawValue, so the codes are written down in one place. The reset parameter "0"
// belongs to no style and gives nothing.
std::optional<Style> styleFromRawValue(std::string_view raw) {
    for (Style style : {Style::bold, Style::dim, Style::good, Style::warning, Style::bad}) {
        if (rawValue(style) == raw) return style;
    }
    return std::nullopt;
}

bool outputIsTerminal() {
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

bool colorEnabled() {
    static const bool enabled = [] {
        if (!outputIsTerminal()) return false;
        if (std::getenv("NO_COLOR") != nullptr) return false;
        const char* term = std::getenv("TERM");
        return term == nullptr || std::string_view(term) != "dumb";
    }();
    return enabled;
}

// The closing reset ends every style, so styled pieces do not nest. Measure a text before styling
// it, since displayWidth would count the escape's characters too.
std::string styled(std::string_view text, Style style) {
    if (!colorEnabled() || text.empty()) return std::string(text);
    return "\x1b[" + std::string(rawValue(style)) + "m" + std::string(text) + "\x1b[0m";
}

std::size_t displayWidth(std::string_view text) {
    // Printable ASCII is one grapheme and one column a byte: most names and every figure, and
    // the grapheme search costs far more than the line it measures.
    bool plain = true;
    for (const char c : text) plain = plain && c >= 0x20 && c < 0x7F;
    if (plain) return text.size();
    std::size_t width = 0;
    for (const std::string_view character : text::graphemes(text)) {
        std::size_t length = 0;
        const auto first = decode(character, 0, length);
        // Only the first scalar of a grapheme decides, so an "e" with a combining accent takes one
        // column. One that cannot be decoded also counts as one.
        width += first && isWide(*first) ? 2 : 1;
    }
    return width;
}

// Works on scalars, not bytes: 0x9B as the tail of a valid character stays, while alone it is
// invalid and becomes "?". Newlines and tabs are replaced as well.
std::string withoutControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        const auto scalar = decode(text, at, length);
        if (!scalar || *scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F)) out += '?';
        else out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

std::string shown(std::string_view text) {
    return outputIsTerminal() ? withoutControls(text) : std::string(text);
}

// The line and its newline go in under one lock, so lines from several threads cannot run into
// each other.
void print(std::string_view line) {
    auto& buffer = output();
    std::lock_guard guard(buffer.lock);
    buffer.pending.append(line);
    buffer.pending += '\n';
    if (buffer.pending.size() >= 64 * 1024) flushLocked(buffer);
}

void printRaw(std::string_view bytes) { append(bytes); }

void flushOutput() {
    auto& buffer = output();
    std::lock_guard guard(buffer.lock);
    flushLocked(buffer);
}

// Counts only writes already attempted; flush first to learn about text still in the buffer.
bool outputFailed() {
    auto& buffer = output();
    std::lock_guard guard(buffer.lock);
    return buffer.failed;
}

// Styles are keyed by column index from zero, and an index past the texts has no effect.
void Table::add(std::vector<std::string> texts, const std::map<std::size_t, Style>& styles) {
    Cells line;
    line.cells.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto style = styles.find(i);
        line.cells.push_back(
            {std::move(texts[i]), style == styles.end() ? std::nullopt : std::optional<Style>(style->second)});
    }
    lines.emplace_back(std::move(line));
}

void Table::print() const {
    // Each cell measured once, in the first pass, since a listing can hold many thousand lines.
    std::vector<std::size_t> widths;
    for (const auto& column : columns) widths.push_back(displayWidth(column.title));
    std::vector<std::size_t> cellWidths;
    for (const auto& line : lines) {
        const auto* cells = std::get_if<Cells>(&line);
        if (cells == nullptr) continue;
        // Cells beyond the last column are neither measured nor printed. Each row therefore adds
        // the smaller of its cell count and the column count to cellWidths, and the second pass
        // must step by the same number.
        for (std::size_t i = 0; i < cells->cells.size() && i < widths.size(); ++i) {
            cellWidths.push_back(displayWidth(cells->cells[i].text));
            widths[i] = std::max(widths[i], cellWidths.back());
        }
    }
    // The lines go out in pieces of about 64 KiB, as the output buffer writes them.
    std::string out;
    const auto endLine = [&] {
        out += '\n';
        if (out.size() < 64 * 1024) return;
        printRaw(out);
        out.clear();
    };
    const bool styling = colorEnabled();
    // For a row, measured points at its own stretch of cellWidths; the header passes null and is
    // measured here.
    const auto printCells = [&](const std::vector<Cell>& cells, const std::size_t* measured) {
        for (std::size_t i = 0; i < cells.size() && i < columns.size(); ++i) {
            const Cell& cell = cells[i];
            const std::size_t width = measured ? measured[i] : displayWidth(cell.text);
            // A text 3 wide in a column of 8 gets 5 spaces. They are added outside the styled
            // text, so escapes never disturb the alignment.
            const std::size_t fill = widths[i] > width ? widths[i] - width : 0;
            const auto text = [&] {
                if (cell.style && styling) out += styled(cell.text, *cell.style);
                else out += cell.text;
            };
            if (i > 0) out += "  ";
            if (columns[i].isRight) {
                out.append(fill, ' ');
                text();
            } else {
                text();
                // A left-aligned cell that ends its row gets no fill, which avoids trailing
                // spaces.
                if (i + 1 != cells.size()) out.append(fill, ' ');
            }
        }
        endLine();
    };
    std::vector<Cell> header;
    for (const auto& column : columns) header.push_back({column.title, Style::dim});
    printCells(header, nullptr);
    std::size_t at = 0;
    for (const auto& line : lines) {
        if (const auto* note = std::get_if<Note>(&line)) {
            out += note->text;
            endLine();
            continue;
        }
        const auto& cells = std::get<Cells>(line).cells;
        printCells(cells, cellWidths.data() + at);
        // Notes were not measured, so only rows move this position.
        at += std::min(cells.size(), widths.size());
    }
    printRaw(out);
}

void printField(std::string_view label, std::string_view value) {
    std::string padded(label);
    const std::size_t width = displayWidth(label);
    // A label 6 columns wide gets 8 spaces; one of 14 or more gets a single space, so label and
    // value never touch.
    padded += width <= 13 ? std::string(14 - width, ' ') : std::string(" ");
    print("  " + styled(padded, Style::dim) + std::string(value));
}

namespace {

bool plainForShell(char32_t scalar, std::string_view character) {
    if (character.size() == 1 && std::string_view("-_./~:").find(character[0]) != std::string_view::npos) return true;
    // ICU decides here, so letters and digits of other scripts need no quotes either.
    return u_isalnum(static_cast<UChar32>(scalar)) != 0;
}

} // namespace

std::string shellQuoted(std::string_view text) {
    bool plain = true;
    for (std::size_t at = 0; at < text.size() && plain;) {
        std::size_t length = 0;
        const auto scalar = decode(text, at, length);
        plain = scalar && plainForShell(*scalar, text.substr(at, length));
        at += length;
    }
    if (plain) return std::string(text);
    // Inside double quotes a shell still expands $ and `, and " \ and ! end or change the word.
    if (text.find_first_of("$`\"\\!") == std::string_view::npos) return "\"" + std::string(text) + "\"";
    // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
    // escaped quote and opens it again: a'b$ becomes 'a'\''b$'.
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

std::string byteText(std::int64_t bytes) { return ByteCount::text(bytes, false); }

std::string speedText(double bytesPerSecond) {
    // A rate that is not finite or too large for a count is written as the largest count.
    std::int64_t whole = 0;
    // NaN, negative rates and fractions below one all give 0. The upper bound lies just under the
    // largest 64-bit count, because converting a double outside that range is undefined.
    if (std::isnan(bytesPerSecond) || bytesPerSecond < 1) whole = 0;
    else if (bytesPerSecond >= 9.2e18) whole = std::numeric_limits<std::int64_t>::max();
    else whole = static_cast<std::int64_t>(std::trunc(bytesPerSecond));
    return byteText(whole) + "/s";
}

// Flushing and writing share one hold of the lock, so no other thread's text slips between them.
// Calling flushOutput here would lock the mutex twice.
void writeNow(std::string_view bytes) {
    auto& buffer = output();
    std::lock_guard guard(buffer.lock);
    flushLocked(buffer);
    if (!writeAll(STDOUT_FILENO, bytes)) buffer.failed = true;
}

} // namespace vornhale::CommandLineInterface
