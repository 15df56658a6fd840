// The storage page's Settings pane: the reserve and the use switch, saved through the model as
// they change, and what the system keeps about the connection.
#include <algorithm>

#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>

#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/Model/StorageKeys.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/SettingRow.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/TextLine.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/UI/ValueMenu.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/StoragePage.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

// Decimal gigabytes 0, 1, 5, 10, 50 and 100.
const std::vector<std::int64_t>& reservePresets() {
    // Built on the first call and shared from then on. reserveOptions copies the list before
    // adding to it, so these six values stay as they are.
    static const std::vector<std::int64_t> presets{0, 1'000'000'000, 5'000'000'000, 10'000'000'000, 50'000'000'000,
                                                   100'000'000'000};
    return presets;
}

// Shown in demo mode for every SSH server: the standard form, made up.
const QString demoServerKey = QStringLiteral("SHA256:Vh3xq9LbN2mYtE7sKpR4wZcJ8dFuA1oG6iTnB5eXyQs");

// In seconds, counted on clock_ by the timer that copyPublicKey starts.
constexpr double keyCheckTime = 1.6;

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// A one-line value that can be selected and copied, shortened in the middle.
QWidget* selectableValue(const QString& value, const QFont& font, QWidget* parent) {
    auto* label = new OneLineLabel(value, Qt::ElideMiddle, font, Ink(), parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

// The stored reserve may be a value the presets lack, and the menu must still offer it as the
// current choice. Such a value is added and the list sorted again: 20'000'000'000 lands between 10
// and 50 GB and makes seven options, while 5'000'000'000 is found and leaves six.
std::vector<ValueOption<std::int64_t>> StoragePage::reserveOptions(std::int64_t reserve) {
    std::vector<std::int64_t> values = reservePresets();
    if (std::find(values.begin(), values.end(), reserve) == values.end()) {
        values.push_back(reserve);
        std::sort(values.begin(), values.end());
    }
    std::vector<ValueOption<std::int64_t>> options;
    for (const std::int64_t value : values)
        options.push_back({value, value == 0 ? QStringLiteral("Nothing") : storageBytesText(value)});
    return options;
}

// The menu's choice passes through here to the function that settingsSection stores. With none
// stored, the value is dropped.
void StoragePage::chooseReserve(std::int64_t value) {
    if (chooseReserve_) chooseReserve_(value);
}

// The widgets go in from top to bottom. added_ keeps the whole text of the date line, which its
// label may show shortened at the end.
void StoragePage::buildSettings(QVBoxLayout& column, const StorageSummary& summary) {
    column.addWidget(settingsSection());
    column.addWidget(connectionSection(summary));
    added_ = QStringLiteral("Added %1").arg(qtext(longDateText(entry_.addedAt)));
    auto* added = new TextLine(systemFont(13), InkSecondary(), Qt::ElideRight, columnContent_);
    added->setText(added_);
    column.addWidget(added);
}

// Both controls save at once and in the same way: copy entry_, change one field, hand the copy to
// saveChanged. entry_ is not written here, so comparing a control with it tells whether there is
// anything to save.
QWidget* StoragePage::settingsSection() {
    QWidget* content = StoragePage::sectionContent();
    auto* column = StoragePage::stackIn(content, 12);

    // Reading gives the page's entry; choosing saves a changed copy.
    chooseReserve_ = [this](std::int64_t value) {
        // Choosing the present value again saves nothing.
        if (value == entry_.reserve) return;
        ProviderEntry changed = entry_;
        changed.reserve = value;
        saveChanged(std::move(changed));
    };
    // The menu gets a function that reads entry_.reserve, not a fixed number, so it can ask for
    // the value that holds after a save. The options are worked out once, from the reserve at this
    // moment.
    auto* menu = new ValueMenu<std::int64_t>(
        QStringLiteral("Leave unused"), reserveOptions(entry_.reserve), [this] { return entry_.reserve; },
        [this](const std::int64_t& value) { chooseReserve(value); });
    reserveMenu_ = menu;
    column->addWidget(new SettingRow(QStringLiteral("Leave unused"),
                                     QStringLiteral("Room on this storage that Vornhale never fills, for your other things."),
                                     InkTertiary(), false, menu, content));
    column->addWidget(new Hairline(content));

    auto* label = new QWidget;
    auto* lines = StoragePage::stackIn(label, 2);
    lines->addWidget(new ThemedLabel(QStringLiteral("Use this storage"), systemFont(14), Ink(), label));
    auto* caption = new ThemedLabel(QStringLiteral("When off, nothing new is sent here. What it holds stays within reach."),
                                    systemFont(12), InkTertiary(), label);
    caption->setWordWrap(true);
    lines->addWidget(caption);
    useSwitch_ = new Toggle(label, QStringLiteral("Use this storage"), SwitchStyle{}, entry_.enabled, content);
    connect(useSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        // A toggle that already matches the entry saves nothing.
        if (on == entry_.enabled) return;
        ProviderEntry changed = entry_;
        changed.enabled = on;
        saveChanged(std::move(changed));
        // A refused save leaves the stored value, which the switch shows again.
        if (useSwitch_ && useSwitch_->isChecked() != entry_.enabled) {
            // Setting the switch back would emit toggled and enter this handler again. The blocker
            // holds that signal until the end of this block.
            const QSignalBlocker quiet(useSwitch_);
            useSwitch_->setChecked(entry_.enabled);
        }
    });
    column->addWidget(useSwitch_);

    auto* section = new DetailSection(QStringLiteral("Storage settings"), content, columnContent_);
    landmark(section, "storage-page-settings");
    return section;
}

// The row is made without a parent, so the caller has to place it in a box of its own. The name
// takes its natural width and the value, with stretch 1, the rest. An empty help leaves the row
// without a tooltip.
QWidget* StoragePage::detailRow(const QString& label, const QString& value, const QString& help, int spacing) {
    auto* row = new QWidget;
    row->setFixedHeight(30);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    auto* name = new TextLine(systemFont(13), InkSecondary(), Qt::ElideRight, row);
    name->setText(label);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    // The value takes the room left after at least 8 points, trailing, shortened in the middle.
    layout->addSpacing(8);
    layout->addWidget(selectableValue(value, systemFont(12, FontWeight::regular, FontDesign::monospaced), row), 1,
                      Qt::AlignVCenter);
    if (!help.isEmpty()) setVerbatimToolTip(*row, help);
    return row;
}

// The row shows the short fingerprint, but its button copies the whole key line, which is the form
// authorized_keys takes. The button is appended to detailRow's layout and so ends up after the
// value.
QWidget* StoragePage::ownKeyRow(const QString& line, const QString& fingerprint) {
    QWidget* row = detailRow(QStringLiteral("Vornhale key"), fingerprint, {}, 8);
    // The symbol follows copiedKey_, so a row built while a copy is still being confirmed starts
    // with the checkmark.
    copyKey_ = new IconButton(QStringLiteral("Copy Public Key"), copiedKey_ ? "checkmark" : "doc.on.doc",
                              {.filled = false, .size = 22}, row);
    copyKey_->setToolTip(QStringLiteral("Copy the public key line for ~/.ssh/authorized_keys."));
    // line is captured by value, because the parameter is gone by the time of a click.
    connect(copyKey_, &QAbstractButton::clicked, this, [this, line] { copyPublicKey(line); });
    // The cast relies on detailRow giving its row a QHBoxLayout. Another layout there would need a
    // change here too.
    static_cast<QHBoxLayout*>(row->layout())->addWidget(copyKey_, 0, Qt::AlignVCenter);
    return row;
}

// One box takes the plain settings first, then the server key for SFTP, then Vornhale's own key
// where there is one. Every row is also recorded in connectionRows_ with its label, value,
// hairline and help, so a new kind of row needs both the widget and the record.
QWidget* StoragePage::connectionSection(const StorageSummary& summary) {
    QWidget* content = StoragePage::sectionContent();
    auto* column = StoragePage::stackIn(content, 8);
    if (summary.info.usesSignIn) {
        auto* note = new ThemedLabel(QStringLiteral("Signed in through your browser. Vornhale keeps the sign-in in the "
                                                    "keyring, never your password."),
                                     systemFont(13), InkSecondary(), content);
        note->setWordWrap(true);
        note->setContentsMargins(0, 4, 0, 4);
        signInNote_ = note;
        column->addWidget(note);
    }

    auto* rowsBox = new QWidget(content);
    auto* rows = StoragePage::stackIn(rowsBox, 0);
    const auto addRow = [&](QWidget* row, ConnectionRow described) {
        // Asked before push_back, so it means "was a row recorded earlier": with an empty record
        // the first row gets no line and the second does.
        described.hairlineAbove = !connectionRows_.empty();
        if (described.hairlineAbove) rows->addWidget(new Hairline(rowsBox));
        row->setParent(rowsBox);
        rows->addWidget(row);
        connectionRows_.push_back(std::move(described));
    };
    const StorageSettings& settings = entry_.config.settings;
    // Going by the kind's field list gives the rows its order and labels. A setting without a
    // field there is not shown.
    for (const ProviderKindInfo::Field& field : summary.info.fields) {
        // Secret fields are passed over before their value is looked up, so this loop puts them
        // neither in a label nor in connectionRows_.
        if (field.isSecret) continue;
        const auto value = settings.find(field.key);
        if (value == settings.end() || value->second.empty()) continue;
        const QString label = qtext(field.label);
        const QString shown = qtext(value->second);
        addRow(detailRow(label, shown), {label, shown, false, {}});
    }
    if (entry_.config.kind == ProviderKind::sftp) {
        // Stays empty, and the row is left out, when demo mode is off and no fingerprint is found
        // for these settings.
        std::optional<QString> serverKey;
        if (DemoSeam::active())
            serverKey = demoServerKey;
        else if (const auto fingerprint = hostKeyFingerprint(settings))
            serverKey = qtext(*fingerprint);
        if (serverKey) {
            const QString help = QStringLiteral("The key this server showed when it was first seen. Vornhale refuses the "
                                                "server if it ever shows another.");
            // The server key's row always has the hairline above it.
            rows->addWidget(new Hairline(rowsBox));
            QWidget* row = detailRow(QStringLiteral("Server key"), *serverKey, help);
            row->setParent(rowsBox);
            rows->addWidget(row);
            connectionRows_.push_back({QStringLiteral("Server key"), *serverKey, true, help});
        }
    }
    if (const auto key = authorizedKeysLine(entry_.config.kind, settings)) {
        rows->addWidget(new Hairline(rowsBox));
        QWidget* row = ownKeyRow(qtext(key->line), qtext(key->fingerprint));
        row->setParent(rowsBox);
        rows->addWidget(row);
        connectionRows_.push_back({QStringLiteral("Vornhale key"), qtext(key->fingerprint), true,
                                   QStringLiteral("Copy the public key line for ~/.ssh/authorized_keys.")});
    }
    column->addWidget(rowsBox);

    // Both wordings lead to editConnection; the label alone depends on how the storage is reached.
    editButton_ = new AppButton(summary.info.usesSignIn ? QStringLiteral("Sign In Again…") : QStringLiteral("Edit Connection…"),
                                {.kind = AppButtonStyle::Kind::secondary, .compact = false, .fades = true}, content);
    connect(editButton_, &QAbstractButton::clicked, this, [this] { editConnection(); });
    column->addSpacing(4);
    column->addWidget(editButton_, 0, Qt::AlignLeft);
    return new DetailSection(QStringLiteral("Connection"), content, columnContent_);
}

// The button's look is not changed directly: copiedKey_ is set and refreshState called, once now
// and once more when the timer fires.
void StoragePage::copyPublicKey(const QString& line) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(line);
    copiedKey_ = true;
    // Each copy puts the copy symbol back 1.6 s later; an earlier copy's timer is not cancelled.
    std::erase_if(keyChecks_, [](const std::unique_ptr<UiTimer>& timer) { return !timer->isActive(); });
    // keyChecks_ owns the timer, which has to outlive this call. A finished one is removed at the
    // next copy and not in its own callback, where destroying it would destroy the function still
    // running.
    auto timer = std::make_unique<UiTimer>(
        [this] {
            copiedKey_ = false;
            refreshState();
        },
        clock_);
    timer->start(keyCheckTime);
    keyChecks_.push_back(std::move(timer));
    refreshState();
}

} // namespace vornhale::views
