#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QString>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/ProviderKindInfo.hpp"
#include "Vornhale/UI/Theme.hpp"

namespace vornhale::ui {

// What the window says about one storage: its kind and colour, the bytes the folders keep
// there, its size and room, its speeds and its condition. Built afresh from the entry and the
// model whenever a view shows the storage; nothing of it is kept.
struct StorageSummary {
    enum class Condition { ready, off, waiting, needsAttention, full };

    ProviderEntry entry;
    ProviderKindInfo info;
    ThemeColor color;
    std::int64_t stored = 0;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> free;
    std::optional<double> uploadSpeed;
    std::optional<double> downloadSpeed;
    Condition condition = Condition::ready;
    std::optional<std::string> message;

    // Reads the configuration and the folders' statuses under the model's main thread. Only
    // the colour looks the entry up again, by its id.
    StorageSummary(const ProviderEntry& entry, const AppModel& model);
    // The same from what was read already: the configuration, the bytes kept and the status
    // that speaks for the storage (the model's storageStatus()).
    StorageSummary(const ProviderEntry& entry, const AppConfig& config, std::int64_t stored,
                   const std::optional<ProviderStatus>& status);

    static QString titleOf(Condition condition);
    QString conditionTitle() const { return titleOf(condition); }
    // "No limit", "%@ in all", "%@ free" or "%@ free of %@"; a negative count reads 0.
    QString spaceText() const;
    // Good when ready, InkTertiary when off or waiting, Warning when it needs attention or is full.
    ThemeColor conditionColor() const;

    bool operator==(const StorageSummary&) const = default;
};

// A byte count as the shared byte-count formatter writes it; a negative one as 0.
QString storageBytesText(std::int64_t bytes);

} // namespace vornhale::ui
