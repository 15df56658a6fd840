#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Vornhale/CommandLine/StatusLine.hpp"

namespace vornhale::CommandLineInterface {

// Text styles as Select Graphic Rendition parameters.
enum class Style { bold, dim, good, warning, bad };

std::string_view rawValue(Style style);
std::optional<Style> styleFromRawValue(std::string_view raw);

// Whether styles are written: standard output is a terminal, NO_COLOR is absent (whatever its
// value) and TERM is unset or not "dumb". Decided once per process.
bool colorEnabled();
// Whether standard output is a terminal, asked once per process.
bool outputIsTerminal();

std::string styled(std::string_view text, Style style);

// Terminal columns: two for a character whose first scalar is wide (CJK, emoji), else one.
std::size_t displayWidth(std::string_view text);

// A text that came from outside (a file name, a folder or storage name, an event's detail, a
// storage's message) as it may go to the terminal: on a terminal its C0 and C1 controls and
// DEL each show as "?", so that an escape in a file name cannot drive the terminal.
// Redirected output gets the text unchanged.
std::string shown(std::string_view text);
std::string withoutControls(std::string_view text);

// Standard output, buffered; errors and the status line flush it first.
void print(std::string_view line);     // the line and a newline
void printRaw(std::string_view bytes); // as it is
void flushOutput();
// After what is buffered, the bytes straight to standard output's descriptor; a failure
// counts as a failed write.
void writeNow(std::string_view bytes);
// Whether every write of standard output so far reached it.
bool outputFailed();

struct Table {
    struct Column {
        std::string title;
        bool isRight = false;
    };
    struct Cell {
        std::string text;
        std::optional<Style> style;
    };
    struct Cells {
        std::vector<Cell> cells;
    };
    struct Note {
        std::string text;
    };
    using Line = std::variant<Cells, Note>;

    std::vector<Column> columns;
    std::vector<Line> lines;

    void add(std::vector<std::string> texts, const std::map<std::size_t, Style>& styles = {});
    void add(std::vector<Cell> cells) { lines.emplace_back(Cells{std::move(cells)}); }
    void note(std::string text) { lines.emplace_back(Note{std::move(text)}); }
    void print() const;
};

// One line of a detail view: the label padded to 14 columns, dim, then the value.
void printField(std::string_view label, std::string_view value);

// Ready to paste into a shell: unchanged when every character is a letter, a digit or one
// of "-_./~:"; in double quotes when nothing inside would be expanded there; else in single
// quotes, a ' inside written as '\''.
std::string shellQuoted(std::string_view text);

// "0 bytes" for 0, else the file-style byte count.
std::string byteText(std::int64_t bytes);
// The byte text of a rate truncated to whole bytes, and "/s".
std::string speedText(double bytesPerSecond);

} // namespace vornhale::CommandLineInterface
