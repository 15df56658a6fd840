#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Vornhale/Model/LastWord.hpp"
#include "Vornhale/Model/ProgressStep.hpp"

namespace vornhale::CommandLineInterface {

// The one rewritable progress line of a command that waits, shared by the command and the
// model's operations it runs; any thread may show or finish it. On a terminal a line of a new
// key starts below the old one and a line of the same key replaces it; redirected, each key's
// first line is printed once.
class StatusLine {
public:
    StatusLine(); // on a terminal when standard output is one now
    explicit StatusLine(bool terminal) : terminal_(terminal) {}

    // The key is the text itself when none is given.
    void show(const std::string& text, const std::optional<std::string>& key = std::nullopt);
    // Ends a shown line on a terminal, kept on screen or erased.
    void finish(bool keep);

private:
    std::mutex lock_;
    bool terminal_ = false;
    bool shown_ = false;
    std::optional<std::string> lastKey_;
};

// The progress callback of a model operation run for the command line: each step's text goes
// to `word`, and unless it begins with `prefix` it is shown on `line` under its short text.
std::function<void(const ProgressStep&)> report(LastWord& word, std::string prefix, StatusLine& line);

} // namespace vornhale::CommandLineInterface
