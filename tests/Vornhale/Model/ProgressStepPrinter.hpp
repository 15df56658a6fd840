#pragma once

// How a failed expectation shows a progress step: its text, its short text and its fraction.
// In one header because the model's tests share one binary.

#include <ostream>
#include <string>

#include "Vornhale/Model/ProgressStep.hpp"

namespace vornhale {
inline void PrintTo(const ProgressStep& step, std::ostream* out) {
    *out << "\"" << step.text << "\" (" << step.shortText.value_or("-") << ", "
         << (step.fraction ? std::to_string(*step.fraction) : std::string("-")) << ")";
}
} // namespace vornhale
