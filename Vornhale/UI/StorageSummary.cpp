/*
 * Works out what is shown about one storage from its entry, the configuration and the latest
 * status. The constructor that takes a model copies what it needs under the model's lock and
 * passes it to the other constructor, which does all the deriving. The text and colour methods
 * then use only the finished fields and need no lock.
 */
#include "Vornhale/UI/StorageSummary.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/Formatters.hpp"

namespace vornhale::ui {

QString storageBytesText(std::int64_t bytes) {
    return QString::fromStdString(byteCountFormatter().string(std::max<std::int64_t>(bytes, 0)));
}

namespace {

// The parts of the model one summary reads, taken together under its main thread.
struct Reading {
    // Held by value, so the summary can be computed after the lock is released.
    AppConfig config;
    std::int64_t stored = 0;
    std::optional<ProviderStatus> status;
};

Reading read(const ProviderEntry& entry, const AppModel& model) {
    // The guard lasts until the returned value is built, so the three reads belong to one moment.
    std::lock_guard main(model.mainThread());
    return Reading{model.config(), model.storageTotals(entry.config.id).first, model.storageStatus(entry.config.id)};
}

StorageSummary fromReading(const ProviderEntry& entry, const Reading& reading) {
    return StorageSummary(entry, reading.config, reading.stored, reading.status);
}

} // namespace

StorageSummary::StorageSummary(const ProviderEntry& entry, const AppModel& model)
    : StorageSummary(fromReading(entry, read(entry, model))) {}

// The parameters are named apart from the members, so `entry` in the body means the summary's own
// copy.
StorageSummary::StorageSummary(const ProviderEntry& given, const AppConfig& config, std::int64_t keptBytes,
                               const std::optional<ProviderStatus>& status)
    : entry(given), info(ProviderKindInfo::info(given.config.kind)), stored(keptBytes) {
    // The entry may no longer be in the configuration; the neutral InkTertiary then stands in for
    // a kind colour.
    const auto configured = config.provider(entry.config.id);
    color = configured ? storageKindColor(configured->config.kind) : InkTertiary();
    const std::optional<ProviderProbe>& probe = entry.probe;
    if (probe) total = probe->quota.total;
    // The status's free figure wins and is taken as it stands; the reserve is subtracted only from
    // the probe's figure.
    if (status && status->free) {
        free = status->free;
    } else if (probe && probe->quota.free) {
        // A reserve larger than the room leaves none, never a negative figure; an absurd
        // reserve held in the file stops at the limits instead of wrapping around.
        std::int64_t room = 0;
        // The reserve's sign tells which end was passed: only subtracting a negative reserve can
        // exceed the maximum.
        if (__builtin_sub_overflow(*probe->quota.free, entry.reserve, &room))
            room = entry.reserve < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
        // 50 bytes free with a reserve of 80 gives -30, shown as 0.
        free = std::max<std::int64_t>(room, 0);
    }
    // A status speed of 0 or less counts as not measured and gives way to the probe's, which is
    // taken even when it is 0. With neither there is no speed.
    const auto speed = [&](double ProviderStatus::*reported, double ProviderProbe::*measured) -> std::optional<double> {
        if (status && (*status).*reported > 0) return (*status).*reported;
        if (probe) return (*probe).*measured;
        return std::nullopt;
    };
    uploadSpeed = speed(&ProviderStatus::uploadSpeed, &ProviderProbe::uploadSpeed);
    downloadSpeed = speed(&ProviderStatus::downloadSpeed, &ProviderProbe::downloadSpeed);
    if (status) message = status->message;
    // Being switched off comes before whatever the status says; an enabled storage without a
    // status counts as ready.
    if (!entry.enabled) {
        condition = Condition::off;
    } else if (!status) {
        condition = Condition::ready;
    } else {
        switch (status->state) {
        case ProviderStatus::State::ready:
            condition = Condition::ready;
            break;
        case ProviderStatus::State::waiting:
            condition = Condition::waiting;
            break;
        case ProviderStatus::State::needsAttention:
            condition = Condition::needsAttention;
            break;
        case ProviderStatus::State::full:
            condition = Condition::full;
            break;
        }
    }
}

QString StorageSummary::titleOf(Condition condition) {
    switch (condition) {
    case Condition::ready:
        return QStringLiteral("Ready");
    case Condition::off:
        return QStringLiteral("Off");
    case Condition::waiting:
        return QStringLiteral("Trying again shortly");
    case Condition::needsAttention:
        return QStringLiteral("Needs attention");
    case Condition::full:
        return QStringLiteral("Full");
    }
    return QStringLiteral("Ready");
}

QString StorageSummary::spaceText() const {
    // Tests whether the figures are present, not their values, so a storage with 0 bytes free
    // still gets the full wording. Both texts go into one arg() call, so a percent sign in the
    // first is not taken for a placeholder.
    if (free && total) return QStringLiteral("%1 free of %2").arg(storageBytesText(*free), storageBytesText(*total));
    if (free) return QStringLiteral("%1 free").arg(storageBytesText(*free));
    if (total) return QStringLiteral("%1 in all").arg(storageBytesText(*total));
    return QStringLiteral("No limit");
}

ThemeColor StorageSummary::conditionColor() const {
    switch (condition) {
    case Condition::ready:
        return Success();
    case Condition::off:
    case Condition::waiting:
        return InkTertiary();
    case Condition::needsAttention:
    case Condition::full:
        return Warning();
    }
    return InkTertiary();
}

} // namespace vornhale::ui
