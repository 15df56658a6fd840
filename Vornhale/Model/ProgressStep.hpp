#pragma once

#include <optional>
#include <string>

namespace vornhale {

// One step of a long folder operation (keeping, mounting, giving back, removing copies).
struct ProgressStep {
    std::string text;                  // the full description
    std::optional<std::string> shortText; // a short form for narrow places
    std::optional<double> fraction;    // the part done, 0 to 1; absent when not measurable

    ProgressStep() = default;
    // A plain text step: no short form, no fraction.
    ProgressStep(std::string text) : text(std::move(text)) {} // NOLINT: a step is written as its text
    ProgressStep(std::string text, std::optional<std::string> shortText, std::optional<double> fraction)
        : text(std::move(text)), shortText(std::move(shortText)), fraction(fraction) {}

    // The compact form: the short text (else the text), then "…" when there is no fraction
    // (unless it already ends so), or " · " and the whole percent done ("42%").
    std::string statusText() const;

    bool operator==(const ProgressStep&) const = default;
};

} // namespace vornhale
