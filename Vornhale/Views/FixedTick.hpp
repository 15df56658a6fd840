#pragma once

#include <optional>
#include <string>

#include "Vornhale/Views/Tick.hpp"

namespace vornhale::views {

// A tick the user cannot change in its row: the fixed look, a tooltip saying why, and "Yes" or
// "No" for assistive technology.
class FixedTick : public Tick {
public:
    FixedTick(bool on, std::string symbol, std::optional<QString> help = std::nullopt, QWidget* parent = nullptr);

    static QString standardHelp();
    void setOn(bool on);
};

} // namespace vornhale::views
