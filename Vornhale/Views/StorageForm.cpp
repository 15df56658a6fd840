/*
 * Shows the form for adding or editing a storage, tests the connection and saves it. All input
 * lives in state_: the widgets' handlers change it and call refresh(), which redraws the widgets
 * from it, so no widget holds a truth of its own. Slow work, such as the file choosers, the
 * connection test and the browser sign-in, runs in tasks of the model that work on copies and send
 * their results back through poster() to the interface thread. While working or choosing_ is set,
 * further starts are refused. In demo mode the test is played out and the keychain is not read.
 */
#include "Vornhale/Views/StorageForm.hpp"

#include <chrono>
#include <thread>

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "Vornhale/CommandLine/FolderChooser.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/Model/InterfaceError.hpp"
#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ChoiceCard.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/SheetFrame.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/Spinner.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/TextLine.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/KeyFile.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/EngineError.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

// refresh() swaps each button between its usual text and its copied text, depending on which item
// state_.copied names.
const QString copyText = QStringLiteral("Copy");
const QString copiedText = QStringLiteral("Copied");
const QString installText = QStringLiteral("Add to ~/.ssh/authorized_keys");
const QString commandCopiedText = QStringLiteral("Command copied");

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string lowerCase(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes beyond ASCII.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A system symbol in a theme colour.
class SymbolMark : public QWidget {
public:
    SymbolMark(std::string symbol, double size, ThemeColor color, QWidget* parent = nullptr)
        : QWidget(parent), symbol_(std::move(symbol)), size_(size), color_(std::move(color)) {
        // The square is two pixels larger than the symbol and rounded up: a size of 15 gives 17 by
        // 17. It is hidden from accessibility because the text beside it already tells what it
        // stands for.
        setFixedSize(static_cast<int>(std::ceil(size_ + 2)), static_cast<int>(std::ceil(size_ + 2)));
        setAccessibility(*this, {.hidden = true});
    }
    void setColor(const ThemeColor& color) {
        // refresh() sets the colours after every change of the form, so an equal colour must not
        // cause a repaint.
        if (color == color_) return;
        color_ = color;
        update();
    }
    const ThemeColor& color() const { return color_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The theme colour is resolved while painting, not when it is set, so a repaint is enough
        // to follow another theme.
        drawSymbol(painter, rect(), symbol_, size_, themeColor(*this, color_));
    }

private:
    std::string symbol_;
    double size_;
    ThemeColor color_;
};

// An application button that keeps the width of the widest of its texts.
class SteadyButton : public AppButton {
public:
    SteadyButton(const QString& text, QString widest, AppButtonStyle style, QWidget* parent = nullptr)
        : AppButton(text, style, parent), widest_(std::move(widest)) {}

protected:
    // Measures the current text as well as the reserved one and takes the wider, so going from
    // "Copy" to "Copied" and back does not move the neighbours. A current text wider than the
    // reserved one still fits.
    QSizeF contentSize() const override {
        const QFontMetricsF metrics(labelFont());
        return {std::max(metrics.horizontalAdvance(text()), metrics.horizontalAdvance(widest_)), metrics.height()};
    }

private:
    QString widest_;
};

// A borderless button of text in AccentColor at 12 points, as wide as the widest of its texts.
class PlainButton : public QAbstractButton {
public:
    PlainButton(const QString& text, QString widest, Qt::Alignment alignment, QWidget* parent = nullptr)
        : QAbstractButton(parent), widest_(std::move(widest)), alignment_(alignment) {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setAccessibility(*this, {.role = AccessibleRole::button});
    }
    static QFont font() { return systemFont(12); }
    QSize sizeHint() const override {
        const QFontMetricsF metrics(font());
        const double wide = std::max(metrics.horizontalAdvance(text()), metrics.horizontalAdvance(widest_));
        // Rounded up plus one spare pixel, so that a fractional text width is not cut off: 101.3
        // becomes 103.
        return {static_cast<int>(std::ceil(wide)) + 1, static_cast<int>(std::ceil(metrics.height()))};
    }
    // The same as the size hint, so a layout cannot squeeze the button below its widest text.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(font());
        // The state shows only in the opacity: 0.45 when disabled, 0.7 while pressed, otherwise 1.
        // The disabled case is decided first.
        painter.setPen(themeColor(*this, AccentColor(), isEnabled() ? (isDown() ? 0.7 : 1) : 0.45));
        painter.drawText(rect(), static_cast<int>(alignment_ | Qt::AlignVCenter | Qt::TextSingleLine), text());
    }

private:
    QString widest_;
    Qt::Alignment alignment_;
};

// Puts the items side by side in a new holder, whose layout takes over their parenthood. A null
// item stands for a stretch: in {install_, separator_, limit_, nullptr} it takes up the remaining
// width and pushes the three to the left.
QWidget* row(const std::vector<QWidget*>& items, int spacing, QWidget* parent = nullptr,
             Qt::Alignment alignment = Qt::AlignVCenter) {
    auto* holder = new QWidget(parent);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* item : items) {
        if (item)
            layout->addWidget(item, 0, alignment);
        else
            layout->addStretch(1);
    }
    return holder;
}

// The fixed result that the demo test reports. Used and free add up to the total, 362 + 638 = 1000
// billion, and must keep doing so when the numbers change. Only the time comes from the caller.
ProviderProbe demoProbe(Date now) {
    ProviderQuota quota;
    quota.total = 1'000'000'000'000;
    quota.used = 362'000'000'000;
    quota.free = 638'000'000'000;
    ProviderCapabilities capabilities;
    capabilities.maxObjectSize = std::nullopt;
    capabilities.reportsQuota = true;
    capabilities.preferredConcurrency = 4;
    capabilities.slowWithManyObjects = false;
    return ProviderProbe(quota, capabilities, 18'400'000, 52'700'000, 0.08, now);
}

} // namespace

// The widgets of one row for choosing a file or a folder, with the pointers owned by the widget
// tree and not by this struct. A folder row has a path and no remove button, a file row the
// reverse, so either pointer must be checked, or the folder flag asked, before use.
struct StorageForm::FileRow {
    bool folder = false;
    std::string label; // the catalogue's label
    SymbolMark* symbol = nullptr;
    TextLine* status = nullptr;
    TextLine* path = nullptr; // a folder's, in the monospaced font
    IconButton* remove = nullptr;
    AppButton* choose = nullptr;
};

StorageForm::StorageForm(AppModel& model, const ProviderKindInfo& info, std::optional<ProviderEntry> editing,
                         Hooks hooks, QWidget* parent, UiClock& clock)
    : QWidget(parent), model_(model), clock_(clock), hooks_(std::move(hooks)) {
    state_.info = info;
    state_.editing = std::move(editing);
    // Must come before any widget is built: the input fields take their first text from state_ and
    // the method picker reads the sign-in method from it. An error raised in here waits in state_
    // for the first refresh().
    prepare();

    auto* content = new QWidget;
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(14);
    kindPart_ = buildKindPart();
    column_->addWidget(kindPart_);

    auto* spinner = new Spinner(14, nullptr, clock_);
    spinner_ = spinner;
    status_ = new TextLine(systemFont(13), InkSecondary(), Qt::ElideRight);
    back_ = new AppButton("Back", {.kind = AppButtonStyle::Kind::quiet, .compact = false, .fades = true});
    cancel_ = new AppButton("Cancel", {.kind = AppButtonStyle::Kind::secondary, .compact = false, .fades = true});
    cancel_->setRole(ButtonRole::cancel);
    const QString actionTitle = info.usesSignIn ? "Sign In\u2026" : state_.editing ? "Test & Save" : "Test & Add";
    action_ = new AppButton(actionTitle, {.kind = AppButtonStyle::Kind::primary, .compact = false, .fades = true});
    action_->setRole(ButtonRole::defaultAction);
    // Without a back hook the button is hidden by refresh(). The check of working repeats what the
    // disabled button already ensures.
    connect(back_, &QAbstractButton::clicked, this, [this] {
        if (hooks_.back && !state_.working) hooks_.back();
    });
    // The owner of the form may decide how it closes; without a hook the form closes the sheet it
    // sits in.
    connect(cancel_, &QAbstractButton::clicked, this, [this] {
        if (hooks_.dismiss)
            hooks_.dismiss();
        else
            SheetHost::dismissContaining(*this);
    });
    connect(action_, &QAbstractButton::clicked, this, [this] {
        if (state_.info.usesSignIn)
            signIn();
        else
            testAndSave();
    });

    const QString heading = state_.editing ? "Connection of " + q(state_.editing->config.name) : "Add " + q(info.title);
    frame_ = new SheetFrame(heading, q(info.summary), width, content,
                            {spinner_, status_, back_, nullptr, cancel_, action_}, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame_);
    // Comes last because refresh() touches the spinner, the status line and the buttons without
    // checking them for null.
    refresh();
}

StorageForm::~StorageForm() = default;

QString StorageForm::title() const { return q(state_.editing ? "Connection of " + state_.editing->config.name
                                                             : "Add " + state_.info.title); }

ui::InputField* StorageForm::input(const std::string& key) const {
    // Searches without inserting, so asking for an unknown key leaves inputs_ unchanged. A form
    // that signs in through the browser has no inputs and gives null for any key.
    const auto found = inputs_.find(key);
    return found == inputs_.end() ? nullptr : found->second;
}

QString StorageForm::errorText() const { return errorView_ ? shownError_ : QString(); }

QString StorageForm::statusText() const { return status_->text(); }

// Asks whether the two were hidden themselves, so the answer does not depend on the form being on
// screen.
bool StorageForm::showsProgress() const { return !spinner_->isHidden() && !status_->isHidden(); }

QString StorageForm::fileStatus(const std::string& key) const {
    const auto found = files_.find(key);
    if (found == files_.end()) return {};
    const FileRow& file = *found->second;
    // A folder row shows either its path or the "No folder chosen" text, and this returns the one
    // on show. File rows have no path label and fall through to the status.
    return file.path && !file.path->isHidden() ? file.path->text() : file.status->text();
}

QAbstractButton* StorageForm::chooseButton(const std::string& key) const {
    const auto found = files_.find(key);
    return found == files_.end() ? nullptr : found->second->choose;
}

QAbstractButton* StorageForm::removeButton(const std::string& key) const {
    const auto found = files_.find(key);
    return found == files_.end() ? nullptr : found->second->remove;
}

// The widgets behind this and the next three methods are built only for an SFTP storage; with any
// other kind the pointers stay null and the text is empty.
QString StorageForm::keyLineText() const { return keyLine_ ? keyLine_->text() : QString(); }
QString StorageForm::copyKeyLabel() const { return copyKey_ ? copyKey_->text() : QString(); }
QString StorageForm::installLabel() const { return install_ ? install_->text() : QString(); }
QString StorageForm::limitSeparator() const { return separator_ ? separator_->text() : QString(); }

// ---- Preparation and the own key.

void StorageForm::prepare() {
    // Runs once per form. A second pass would overwrite what the user has entered with the saved
    // settings.
    if (state_.prepared) return;
    state_.prepared = true;
    state_.values = state_.editing ? state_.editing->config.settings : StorageFormState::Values{};
    if (state_.info.kind != ProviderKind::sftp) return;
    const bool demo = DemoSeam::active();
    std::optional<std::string> storedKey;
    if (state_.editing && !demo) {
        try {
            // Opened with the same service and access group as the model's own secrets, so that it
            // looks up the same entries.
            const KeychainSecretStore keychain(model_.secrets().service(), model_.secrets().accessGroup());
            storedKey = keychain.secret(state_.editing->config.secretName("privateKey"));
        } catch (const std::exception&) {
            // Unreadable counts as missing: the form falls back to this machine's key or a password.
        }
    }
    // The state decides from the stored key and the demo flag which method the form begins with,
    // and answers true when the own key pair has to be loaded for it.
    if (state_.prepareSSH(storedKey, demo)) loadOwnKey();
}

void StorageForm::loadOwnKey() {
    try {
        // In demo mode a pair of the process's own, never the keyring's.
        state_.vornhaleKey = model_.sshKeyPair();
        // The line just loaded has not been copied yet, so the "Copied" mark goes. When loading
        // fails, the mark and the key stay as they were and the error is shown by the caller's
        // next refresh.
        state_.copied.reset();
    } catch (const std::exception& e) {
        state_.error = ui::errorText(e);
    }
}

// ---- Building.

QWidget* StorageForm::buildKindPart() {
    auto* part = new QWidget;
    auto* layout = new QVBoxLayout(part);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    const ProviderKindInfo& info = state_.info;
    // A sign-in storage gets just a note. With no inputs to fill in, its action button does not
    // depend on isComplete().
    if (info.usesSignIn) {
        note_ = new Note("safari",
                         q("You sign in to " + info.title + " in your browser. Vornhale never sees your password."));
        layout->addWidget(note_);
        return part;
    }
    const bool ssh = info.kind == ProviderKind::sftp;
    // For SFTP the secret fields are left out of the ordinary rows, because buildSSHSection()
    // places them under the sign-in method they belong to. Listing them here too would build two
    // widgets for one key, and inputs_ or files_ would keep only the later one.
    std::vector<StorageFormState::Field> shown;
    for (const auto& field : info.fields)
        if (!ssh || !field.isSecret) shown.push_back(field);
    for (const auto& fields : StorageFormState::fieldRows(shown)) layout->addWidget(fieldRow(fields, !ssh));
    if (ssh) layout->addWidget(buildSSHSection());
    return part;
}

QWidget* StorageForm::fieldRow(const std::vector<StorageFormState::Field>& fields, bool showsOptional) {
    std::vector<QWidget*> views;
    std::vector<QString> labels;
    for (const auto& field : fields) {
        views.push_back(fieldView(field, showsOptional));
        labels.push_back(q(StorageFormState::label(field, showsOptional)));
    }
    rowLabels_.push_back(labels);
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // Equal stretch gives the fields of a row the same width, and the top alignment keeps their
    // headings level when only one of them has a help text.
    for (QWidget* view : views) layout->addWidget(view, 1, Qt::AlignTop);
    return holder;
}

// Picks the widget for a field: multi-line content comes from a file, a folder from the folder
// chooser, and everything else is typed. The multi-line test comes first and wins if a field were
// marked as both.
QWidget* StorageForm::fieldView(const StorageFormState::Field& field, bool showsOptional) {
    const std::string label = StorageFormState::label(field, showsOptional);
    if (field.isMultiline) return fileRow(field, label, field.help, false);
    if (field.isFolder) return fileRow(field, label, field.help, true);
    return inputFor(field, label, field.help);
}

QWidget* StorageForm::inputFor(const StorageFormState::Field& field, const std::string& title, const std::string& help) {
    auto* view = new InputField(q(title), q(field.placeholder), {.help = q(help), .isSecret = field.isSecret});
    // Filled before textChanged is connected, so the first text does not come back through typed()
    // as if the user had entered it.
    view->setText(q(state_.value(field.key)));
    // The field is captured by value, since the reference may point into a list that lives only
    // while the form is being built.
    connect(view, &InputField::textChanged, this, [this, field](const QString& text) { typed(field, text); });
    connect(view, &InputField::submitted, this, [this] {
        // Return in a field acts like the main button, under the same condition, so an incomplete
        // form is not submitted.
        if (action_->isEnabled()) action_->click();
    });
    inputs_[field.key] = view;
    return view;
}

// Builds a row whose content is chosen and not typed. The label parameter is the heading on show
// and may differ from the field's own label, which is kept in the FileRow for the chooser's prompt
// and its error message.
QWidget* StorageForm::fileRow(const StorageFormState::Field& field, const std::string& label, const std::string& help,
                              bool folder) {
    auto file = std::make_unique<FileRow>();
    file->folder = folder;
    file->label = field.label;
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    column->addWidget(new ThemedLabel(q(label), systemFont(13, FontWeight::medium), InkSecondary()));

    auto* card = new ChoiceCard;
    card->row()->setSpacing(8);
    file->symbol = new SymbolMark(folder ? "folder" : "key", 15, InkTertiary());
    file->status = new TextLine(systemFont(14), InkTertiary(), Qt::ElideMiddle);
    card->row()->addWidget(file->symbol);
    card->row()->addWidget(file->status, 1);
    if (folder) {
        file->path = new TextLine(systemFont(12, FontWeight::regular, FontDesign::monospaced), Ink(), Qt::ElideMiddle);
        card->row()->addWidget(file->path, 1);
    } else {
        file->remove = new IconButton(q("Remove " + field.label), "xmark", {.filled = false, .size = 18});
        card->row()->addWidget(file->remove);
        // The key is copied into the handler, and the row is looked up again by key when needed,
        // so no reference into the catalogue has to stay valid.
        connect(file->remove, &QAbstractButton::clicked, this, [this, key = field.key] { removeFile(key); });
    }
    file->choose = new AppButton(folder ? "Choose\u2026" : "Choose File\u2026",
                                 {.kind = AppButtonStyle::Kind::secondary, .compact = false, .fades = true});
    connect(file->choose, &QAbstractButton::clicked, this, [this, key = field.key, folder] {
        if (folder)
            chooseFolder(key);
        else
            chooseFile(key);
    });
    column->addWidget(row({card, file->choose}, 8));
    if (!help.empty()) column->addWidget(new ThemedLabel(q(help), systemFont(12), InkTertiary()));
    files_[field.key] = std::move(file);
    return holder;
}

QWidget* StorageForm::buildSSHSection() {
    // A key the catalogue does not list gives a bare field whose label is the key itself, so the
    // section can still be built.
    const auto fieldOf = [this](const std::string& key) {
        for (const auto& field : state_.info.fields)
            if (field.key == key) return field;
        StorageFormState::Field missing;
        missing.key = missing.label = key;
        return missing;
    };
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    // The picker stores no choice of its own. It reads sshAuth through the first function and
    // reports a click through the second, so refresh() has to tell it when the state has changed.
    auto* picker = new Segments<SSHAuthMethod>(
        "Sign in with",
        {{SSHAuthMethod::vornhaleKey, "Vornhale key"},
         {SSHAuthMethod::privateKey, "Private key"},
         {SSHAuthMethod::password, "Password"}},
        [this] { return state_.sshAuth; }, [this](const SSHAuthMethod& method) { setMethod(method); });
    methodPicker_ = picker;
    layout->addWidget(picker);

    // The methods' contents over one another in a panel two field rows high, so that switching
    // does not make the sheet jump.
    auto* panel = new QWidget;
    auto* stack = new QGridLayout(panel);
    stack->setContentsMargins(0, 0, 0, 0);
    const QFontMetricsF labelMetrics(systemFont(13, FontWeight::medium));
    // With a label height of 16 this is 2 * (16 + 5 + 36) + 10 = 124 pixels. The 5 and the 10
    // match the spacings within and between the rows of the private key panel; a change there
    // belongs here as well.
    panel->setMinimumHeight(static_cast<int>(std::ceil(2 * (labelMetrics.height() + 5 + 36) + 10)));

    // The own key: its line, the copy buttons and the limit.
    auto* own = new QWidget;
    auto* ownColumn = new QVBoxLayout(own);
    ownColumn->setContentsMargins(0, 0, 0, 0);
    ownColumn->setSpacing(5);
    // Created with the short text but sized for the longer one, so the heading row stays still
    // while "Copied" is shown.
    auto* copyKey = new SteadyButton(copyText, copiedText, {.kind = AppButtonStyle::Kind::secondary, .compact = true, .fades = true});
    copyKey_ = copyKey;
    connect(copyKey, &QAbstractButton::clicked, this, [this] { copy(state_.keyLine(), CopiedItem::key); });
    auto* heading = new ThemedLabel("Public key", systemFont(13, FontWeight::medium), InkSecondary());
    auto* headingRow = new QWidget;
    auto* headingLayout = new QHBoxLayout(headingRow);
    headingLayout->setContentsMargins(0, 0, 0, 0);
    headingLayout->setSpacing(6);
    headingLayout->addWidget(heading);
    headingLayout->addSpacing(8);
    headingLayout->addStretch(1);
    headingLayout->addWidget(copyKey);
    ownColumn->addWidget(headingRow);
    auto* lineCard = new ChoiceCard;
    lineCard->row()->setSpacing(8);
    lineCard->row()->addWidget(new SymbolMark("key", 15, AccentColor()));
    keyLine_ = new TextLine(systemFont(12, FontWeight::regular, FontDesign::monospaced), Ink(), Qt::ElideMiddle);
    lineCard->row()->addWidget(keyLine_, 1);
    ownColumn->addWidget(lineCard);
    auto* installButton = new PlainButton(installText, installText, Qt::AlignLeft);
    install_ = installButton;
    setVerbatimToolTip(*install_,
                       "Click to copy a shell command that appends this key to ~/.ssh/authorized_keys on the server.");
    connect(install_, &QAbstractButton::clicked, this, [this] { copy(state_.installCommand(), CopiedItem::command); });
    separator_ = new TextLine(systemFont(12), InkTertiary(), Qt::ElideNone);
    auto* limitButton = new PlainButton("Compatibility mode", "Compatibility mode", Qt::AlignLeft);
    limit_ = limitButton;
    connect(limit_, &QAbstractButton::clicked, this, [this] { toggleLimit(); });
    ownColumn->addWidget(row({install_, separator_, limit_, nullptr}, 4));
    methodPanels_[SSHAuthMethod::vornhaleKey] = own;

    // A private key of the user's, with its passphrase.
    auto* keyPanel = new QWidget;
    auto* keyColumn = new QVBoxLayout(keyPanel);
    keyColumn->setContentsMargins(0, 0, 0, 0);
    keyColumn->setSpacing(10);
    const auto privateKey = fieldOf("privateKey");
    // This label is passed on as it stands and the help is left empty, unlike for the passphrase
    // below, which asks for its heading with optional fields marked.
    keyColumn->addWidget(fileRow(privateKey, privateKey.label, "", false));
    const auto passphrase = fieldOf("passphrase");
    keyColumn->addWidget(inputFor(passphrase, StorageFormState::label(passphrase, true), passphrase.help));
    methodPanels_[SSHAuthMethod::privateKey] = keyPanel;

    // A password.
    const auto password = fieldOf("password");
    // The panel is the input itself, without a holder around it. The help text given here takes
    // the place of the catalogue's.
    methodPanels_[SSHAuthMethod::password] = inputFor(password, password.label, "Stored in your keyring.");

    // Every panel lies in the same grid cell, and refresh() shows the one of the chosen method.
    // The hidden inputs remain in inputs_ and go on being synchronised.
    for (const auto& [method, view] : methodPanels_) stack->addWidget(view, 0, 0, Qt::AlignTop);
    layout->addWidget(panel);
    return section;
}

// ---- Values.

void StorageForm::typed(const StorageFormState::Field& field, const QString& text) {
    // refresh() writes texts into the inputs, which emit textChanged in turn. Without this check
    // each such write would come back here and start another refresh() inside the first.
    if (syncing_) return;
    state_.setValue(field, text.toStdString());
    refresh();
}

void StorageForm::setMethod(SSHAuthMethod method) {
    if (method == state_.sshAuth) return;
    // methodChanged() takes over the method and answers whether the own key is still to be loaded.
    // Loading comes before refresh() so that the key line or its error appears at once.
    if (state_.methodChanged(method)) loadOwnKey();
    refresh();
}

void StorageForm::toggleLimit() {
    state_.toggleLimit();
    refresh();
}

void StorageForm::copy(const std::string& text, CopiedItem item) {
    // An empty text means that there is no key yet. Returning here keeps what the clipboard holds,
    // since the next step clears it.
    if (text.empty()) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(q(text));
    state_.copied = item;
    // Finished timers are cleared on the next copy and not in their own callbacks, where
    // destroying the timer would destroy the function that is still running.
    std::erase_if(copyTimers_, [](const std::unique_ptr<UiTimer>& timer) { return !timer->isActive(); });
    auto timer = std::make_unique<UiTimer>([this, item] {
        // A timer takes back only its own mark. If the key is copied and then the command, the
        // key's timer finds the command marked and leaves it alone.
        if (state_.copied == item) {
            state_.copied.reset();
            refresh();
        }
    }, clock_);
    timer->start(copiedSeconds);
    copyTimers_.push_back(std::move(timer));
    refresh();
}

void StorageForm::removeFile(const std::string& key) {
    // Both entries go together: the value is the file's content and imported holds the name shown
    // as its source. What the row says next depends on whether a stored secret is still kept.
    state_.values.erase(key);
    state_.imported.erase(key);
    refresh();
}

void StorageForm::setChoosing(bool choosing) {
    // The flag stops a second chooser from opening and the disabled frame blocks all other input.
    // Every path that sets it must clear it in the posted answer, also when the user cancels, or
    // the sheet stays locked.
    choosing_ = choosing;
    // The sheet takes no input until the chooser answers.
    frame_->setEnabled(!choosing);
}

void StorageForm::chooseFile(const std::string& key) {
    if (choosing_ || state_.working) return;
    // at() throws for an unknown key, which does not happen here because the handlers exist only
    // for rows that were entered in files_.
    const auto& row = *files_.at(key);
    // Lower case because the label is used in the middle of a sentence: "Private key" becomes "the
    // file that holds the private key."
    const std::string label = lowerCase(row.label);
    const fs::path start = VornhalePaths::realHome() / ".ssh";
    setChoosing(true);
    const Post post = poster();
    // The chooser and the reading of the file both run in the task, so the interface does not wait
    // for them. The task has copies of all it needs and reaches the form only through post.
    model_.startTask([post, key, label, start] {
        const auto chosen = CommandLineInterface::chooseFile(start, "Choose the file that holds the " + label + ".");
        std::optional<std::string> text;
        if (chosen) text = KeyFile::read(*chosen);
        post([chosen, text, key, label](StorageForm& form) {
            form.setChoosing(false);
            // Cancelling leaves the value, the file name and any error on show as they were.
            if (!chosen) return;
            const std::string name = chosen->filename().string();
            if (text) {
                form.state_.error.reset();
                form.state_.values[key] = *text;
                form.state_.imported[key] = name;
            } else {
                // A file that cannot be used replaces only the error. A value imported earlier
                // stays in place together with its name.
                form.state_.error = name + " does not look like a " + label + ": it is not a small text file.";
            }
            form.refresh();
        });
    });
}

void StorageForm::chooseFolder(const std::string& key) {
    if (choosing_ || state_.working) return;
    // The current folder goes to the chooser as its starting point; it is empty when none has been
    // chosen.
    const std::string current = state_.trimmedValue(key);
    setChoosing(true);
    const Post post = poster();
    model_.startTask([post, key, current] {
        const auto chosen = CommandLineInterface::chooseFolder(
            current, "Choose the folder Vornhale stores files in. A new, empty folder is best.", "Choose");
        post([chosen, key](StorageForm& form) {
            form.setChoosing(false);
            if (!chosen) return;
            form.state_.error.reset();
            // Folders get no entry in imported, because their row shows the path itself.
            form.state_.values[key] = chosen->string();
            form.refresh();
        });
    });
}

// ---- The test, the save and the sign-in.

StorageForm::Post StorageForm::poster() {
    // Made on the interface thread and handed to tasks by copy. The guard turns null when the form
    // is destroyed, so a result that arrives after the sheet has closed is dropped.
    QPointer<StorageForm> guard(this);
    return [guard](Step step) {
        QMetaObject::invokeMethod(
            qApp,
            [guard, step = std::move(step)] {
                // The guard is tested on the thread that also destroys the form, so the form
                // cannot disappear between the test and the step.
                if (guard) step(*guard);
            },
            Qt::QueuedConnection);
    };
}

// Ends a test or a sign-in with an error. Clearing working is what makes the form usable again, so
// every failing path of a started action has to come through here.
void StorageForm::fail(const std::string& text) {
    state_.error = text;
    state_.working = false;
    refresh();
}

void StorageForm::testAndSave() {
    if (state_.working || !state_.isComplete()) return;
    // Taken before the task starts, so the test and the save work on one fixed configuration.
    StorageFormState::Configuration made = state_.makeConfiguration();
    state_.working = true;
    state_.error.reset();
    state_.testStep.reset();
    refresh();
    if (DemoSeam::active()) {
        runDemoTest(std::move(made));
        return;
    }
    const Post post = poster();
    const std::optional<ProviderEntry> editing = state_.editing;
    std::vector<std::string> secretKeys;
    for (const auto& field : state_.info.fields)
        if (field.isSecret) secretKeys.push_back(field.key);
    const ProviderBilling billing = state_.info.defaultBilling;
    // The task captures the model and copies of the values, not this: the form may be closed while
    // the test is still running.
    AppModel& model = model_;
    model_.startTask([&model, post, made, editing, secretKeys, billing] {
        // A second set of secrets for the test alone. The save below passes on made.secrets, so
        // values read from the keychain are not handed back as if they had been entered.
        AppModel::Secrets testing = made.secrets;
        if (editing) {
            // What the user left unchanged is tested with what the keychain holds.
            const KeychainSecretStore keychain(model.secrets().service(), model.secrets().accessGroup());
            for (const auto& key : secretKeys) {
                // A secret that was typed or imported is tested as entered, and one marked for
                // removal must not be fetched back. If a new password was typed and the passphrase
                // removed, neither is read; any other secret field is looked up.
                if (testing.count(key) != 0 ||
                    std::find(made.removing.begin(), made.removing.end(), key) != made.removing.end())
                    continue;
                try {
                    if (auto stored = keychain.secret(made.config.secretName(key))) testing[key] = *stored;
                } catch (const std::exception&) {
                    // The test goes on without it and says what the storage says.
                }
            }
        }
        // Must be called inside a catch block, since it reads the exception in flight. The text is
        // made there and travels as a string, so the exception need not outlive the handler.
        const auto failed = [post] {
            const std::string text = ui::errorText(std::current_exception());
            post([text](StorageForm& form) { form.fail(text); });
        };
        ProviderProbe probe;
        try {
            probe = model.probe(made.config, testing, [post](ProviderProber::Step step) {
                // Progress arrives while the probe is still running; each posted step replaces the
                // one shown before.
                post([step](StorageForm& form) {
                    form.state_.testStep = step;
                    form.refresh();
                });
            });
        } catch (...) {
            failed();
            return;
        }
        // Reached only after a successful probe, so a connection that failed the test is never
        // saved. An error while saving is shown in the same way as a failed test.
        try {
            if (editing) {
                // Starts from the existing entry, so what the form does not edit is kept; only the
                // configuration and the fresh probe are replaced. The default billing is used just
                // for a new storage.
                ProviderEntry entry = *editing;
                entry.config = made.config;
                entry.probe = probe;
                model.updateStorage(entry, made.secrets, made.removing);
            } else {
                model.addStorage(made.config, made.secrets, billing, probe);
            }
        } catch (...) {
            failed();
            return;
        }
        post([name = made.config.name, probe, added = !editing](StorageForm& form) {
            form.state_.working = false;
            form.refresh();
            // The hook comes last because its owner may close the form from it; nothing touches
            // the form afterwards. The added flag is true for a new storage and false for an
            // edited one.
            if (form.hooks_.done) form.hooks_.done(name, probe, added);
        });
    });
}

void StorageForm::runDemoTest(StorageFormState::Configuration made) {
    // The demo test makes no connection, so the pause has to be checked by hand. testAndSave() has
    // already set working, which fail() clears again.
    if (model_.config().paused) {
        fail(ui::errorText(EngineError::networkPaused()));
        return;
    }
    const Post post = poster();
    const std::optional<ProviderEntry> editing = state_.editing;
    const ProviderBilling billing = state_.info.defaultBilling;
    AppModel& model = model_;
    model_.startTask([&model, post, made, editing, billing] {
        for (const auto& [step, title] : StorageFormState::stepTitles()) {
            // Copies the step out of the structured binding, because the lambda runs later on
            // another thread, when the loop has moved on.
            post([step = step](StorageForm& form) {
                form.state_.testStep = step;
                form.refresh();
            });
            // Sleeps in the task's thread, so the interface keeps drawing the steps meanwhile.
            std::this_thread::sleep_for(std::chrono::duration<double>(demoStepSeconds));
        }
        const ProviderProbe probe = demoProbe(model.now());
        {
            // The made-up world lives in memory: nothing reaches the keychain or config.json.
            std::lock_guard main(model.mainThread());
            // Copy, change and set happen under one hold of the lock, so a change made by others
            // in between cannot be lost.
            AppConfig config = model.config();
            if (editing) {
                for (auto& entry : config.providers)
                    if (entry.config.id == made.config.id) {
                        // Found by id, not by name, which the user may just have changed. If the
                        // entry is no longer there, the loop ends without a match and the list
                        // stays as it is.
                        entry.config = made.config;
                        entry.probe = probe;
                        break;
                    }
            } else {
                ProviderEntry entry(made.config, billing, probe);
                entry.addedAt = model.now();
                config.providers.push_back(std::move(entry));
            }
            model.setConfig(std::move(config));
        }
        post([name = made.config.name, probe, added = !editing](StorageForm& form) {
            form.state_.working = false;
            form.refresh();
            if (form.hooks_.done) form.hooks_.done(name, probe, added);
        });
    });
}

void StorageForm::signIn() {
    if (state_.working) return;
    state_.working = true;
    state_.error.reset();
    state_.testStep.reset();
    refresh();
    // A browser sign-in has no played version, so demo mode ends in an error. It comes after
    // working was set, and fail() resets it.
    if (DemoSeam::active()) {
        fail(ui::errorText(InterfaceError::signInUnavailable(state_.info.title)));
        return;
    }
    const Post post = poster();
    const ProviderKind kind = state_.info.kind;
    const std::optional<ProviderEntry> editing = state_.editing;
    AppModel& model = model_;
    model_.startTask([&model, post, kind, editing] {
        try {
            // The existing entry goes along when one is being edited and is empty otherwise.
            // Whether a storage was added is read from the result and not worked out here.
            const DriveSignInResult result = model.signIn(kind, editing, [post](ProviderProber::Step step) {
                post([step](StorageForm& form) {
                    form.state_.testStep = step;
                    form.refresh();
                });
            });
            post([result](StorageForm& form) {
                form.state_.working = false;
                form.refresh();
                // Only a result with a probe is reported through the done hook. Without one the
                // form just closes, in the same way as Cancel does.
                if (result.probe) {
                    if (form.hooks_.done) form.hooks_.done(result.name, *result.probe, result.added);
                } else if (form.hooks_.dismiss) {
                    form.hooks_.dismiss();
                } else {
                    SheetHost::dismissContaining(form);
                }
            });
        } catch (...) {
            const std::string text = ui::errorText(std::current_exception());
            post([text](StorageForm& form) { form.fail(text); });
        }
    });
}

// ---- Drawing the state.

void StorageForm::refresh() {
    // Redraws the form from state_ and may be called as often as needed. It has to run on the
    // interface thread, which is why tasks reach it through post.
    const bool working = state_.working;
    kindPart_->setEnabled(!working);

    const QString error = state_.error ? q(*state_.error) : QString();
    // The error view is rebuilt when its text changes or when there is none. An unchanged error
    // keeps its widget; with neither view nor error the block runs without effect, as deleting
    // null does nothing.
    if (!errorView_ || error != shownError_) {
        delete errorView_;
        errorView_ = nullptr;
        shownError_ = error;
        if (state_.error) {
            errorView_ = new InlineError(error);
            column_->addWidget(errorView_);
        }
    }

    spinner_->setVisible(working);
    status_->setVisible(working);
    // Until the sign-in reports its first step, the status tells the user to look at the browser.
    // The tests have their wording from stepText() from the start.
    status_->setText(q(state_.info.usesSignIn && !state_.testStep ? "Waiting for your browser\u2026" : state_.stepText()));
    back_->setVisible(!working && hooks_.back);
    back_->setEnabled(!working);
    // A sign-in form can always be started when idle, while the others need their required fields
    // filled in first.
    action_->setEnabled(!working && (state_.info.usesSignIn || state_.isComplete()));

    // Guards the loop below against its own textChanged signals and must be cleared right after
    // it, or typing would no longer reach the state.
    syncing_ = true;
    for (const auto& [key, view] : inputs_) {
        const QString value = q(state_.value(key));
        // Writing only a differing text leaves the field that is being typed in undisturbed, since
        // its text already matches the state.
        if (view->text() != value) view->setText(value);
        for (const auto& field : state_.info.fields)
            if (field.key == key && field.isSecret)
                setVerbatimText(*view->prompt(), state_.keepsStoredSecret(field) ? "Unchanged" : q(field.placeholder));
    }
    syncing_ = false;

    for (const auto& [key, file] : files_) {
        const std::string value = state_.value(key);
        if (file->folder) {
            const std::string path = state_.trimmedValue(key);
            file->symbol->setColor(path.empty() ? InkTertiary() : AccentColor());
            // The path and the status share the card and are shown in turn. Both texts are set
            // every time, whichever is visible.
            file->path->setVisible(!path.empty());
            file->status->setVisible(path.empty());
            file->path->setText(q(abbreviatedPath(path)));
            file->status->setText("No folder chosen");
            continue;
        }
        // Only the key and the secret flag are filled in, which is enough to ask whether a stored
        // secret is kept.
        StorageFormState::Field field;
        field.key = key;
        field.isSecret = true;
        const auto imported = state_.imported.find(key);
        // The name of an imported file goes first, then a secret kept from before, then "No file
        // chosen". After importing id_ed25519 the row reads "From id_ed25519".
        file->status->setText(imported != state_.imported.end() ? q("From " + imported->second)
                              : state_.keepsStoredSecret(field) ? QString("Unchanged")
                                                                : QString("No file chosen"));
        file->symbol->setColor(value.empty() ? InkTertiary() : AccentColor());
        file->status->setColor(value.empty() ? InkTertiary() : Ink());
        // Removing applies to a value held in the form. A stored secret shown as "Unchanged" has
        // an empty value and so offers no button.
        file->remove->setVisible(!value.empty());
    }

    // The picker exists only in the SFTP form, and the other widgets of this block are created
    // along with it, so one check covers them all.
    if (methodPicker_) {
        methodPicker_->refresh();
        for (const auto& [method, view] : methodPanels_) view->setVisible(method == state_.sshAuth);
        keyLine_->setText(q(state_.keyLine()));
        copyKey_->setText(state_.copied == CopiedItem::key ? copiedText : copyText);
        copyKey_->setEnabled(!state_.keyLine().empty());
        install_->setText(state_.copied == CopiedItem::command ? commandCopiedText : installText);
        install_->setEnabled(!state_.installCommand().empty());
        const bool limited = state_.limitKeyToSFTP;
        // The separator names the mode in force and the button the other one. With the limit on,
        // the line reads "SFTP only" followed by a button "Compatibility mode"; with it off,
        // "Compatibility mode" followed by "Limit to SFTP".
        separator_->setText(limited ? "\u00b7 SFTP only \u00b7" : "\u00b7 Compatibility mode \u00b7");
        limit_->setText(limited ? "Compatibility mode" : "Limit to SFTP");
        setVerbatimToolTip(*limit_, limited ? "Removes restrict,command=\"internal-sftp\" for older OpenSSH servers or Dropbear."
                                            : "Restrict this key to file transfer with restrict,command=\"internal-sftp\".");
    }
    // The error line and the method panels change the height the form needs, so the surrounding
    // layout is told to ask for the size again.
    updateGeometry();
}

} // namespace vornhale::views
