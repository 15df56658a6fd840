/*
 * Draws one progress line that is rewritten in place on a terminal and printed once per run of
 * equal keys elsewhere. Both show and finish hold the lock while they write, so the flags match
 * what is on screen.
 */
#include "Vornhale/CommandLine/StatusLine.hpp"

#include <unistd.h>

#include "Vornhale/CommandLine/TerminalOutput.hpp"

namespace vornhale::CommandLineInterface {

StatusLine::StatusLine() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

void StatusLine::show(const std::string& text, const std::optional<std::string>& key) {
    std::lock_guard guard(lock_);
    const std::string lineKey = key ? *key : text;
    const bool newKey = !lastKey_ || *lastKey_ != lineKey;
    if (terminal_) {
        std::string bytes;
        // Leaves the previous line on screen: the newline moves below it before the erase that
        // follows.
        if (shown_ && newKey) bytes += "\n";
        bytes += "\r\x1b[2K" + withoutControls(text);
        writeNow(bytes);
        shown_ = true;
    } else if (newKey) {
        print(text);
    }
    lastKey_ = lineKey;
}

void StatusLine::finish(bool keep) {
    std::lock_guard guard(lock_);
    if (!terminal_ || !shown_) return;
    writeNow(keep ? "\n" : "\r\x1b[2K");
    shown_ = false;
}

std::function<void(const ProgressStep&)> report(LastWord& word, std::string prefix, StatusLine& line) {
    // Holds word and line by reference, so both must outlive the returned callback; the prefix is
    // its own copy.
    return [&word, prefix = std::move(prefix), &line](const ProgressStep& step) {
        word.set(step.text);
        if (!prefix.empty() && step.text.starts_with(prefix)) return;
        line.show(step.text, step.shortText);
    };
}

} // namespace vornhale::CommandLineInterface
