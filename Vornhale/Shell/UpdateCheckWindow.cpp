/*
 * Shows the progress and the result of an update check in one window that is reused from check to
 * check. The constructor builds all the labels and buttons once; after that showChecking and
 * showOutcome only change their texts and visibility, and both finish in fit, which sizes the
 * window to what is left visible. The download address is kept in page_, filled only by an outcome
 * that offers a newer version and read when the download button is clicked.
 */
#include "Vornhale/Shell/UpdateCheckWindow.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "platform/Browser.hpp"

namespace vornhale::shell {

UpdateCheckWindow::UpdateCheckWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(tr("Software Update"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(8);
    message_ = new ui::ThemedLabel({}, ui::BodyLargeFont(), ui::Ink(), this);
    message_->setWordWrap(true);
    detail_ = new ui::ThemedLabel({}, ui::CaptionFont(), ui::InkSecondary(), this);
    detail_->setWordWrap(true);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(message_);
    column->addWidget(detail_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    download_ = new ui::AppButton(tr("Show Download Page"), {ui::AppButtonStyle::Kind::primary}, this);
    close_ = new ui::AppButton(tr("Later"), {}, this);
    close_->setRole(ui::ButtonRole::cancel);
    buttons->addWidget(close_);
    buttons->addWidget(download_);
    column->addSpacing(4);
    column->addLayout(buttons);
    connect(download_, &QAbstractButton::clicked, this, [this] {
        // The page was checked to be https when the signed feed was read.
        browser::open(page_);
        // Closing only hides the window, since nothing here sets WA_DeleteOnClose, so it can be
        // filled and shown again for the next check.
        close();
    });
    connect(close_, &QAbstractButton::clicked, this, &QWidget::close);
    setFixedWidth(windowWidth);
    showChecking();
}

void UpdateCheckWindow::showChecking() {
    page_.clear();
    message_->setText(tr("Checking for updates…"));
    detail_->hide();
    download_->hide();
    close_->hide();
    fit();
}

// Everything optional is hidden first and each case shows just what it needs, so nothing from an
// earlier outcome stays on screen. An available version without notes therefore leaves no empty
// detail line.
void UpdateCheckWindow::showOutcome(const UpdateChecker::Outcome& outcome, const std::string& currentVersion) {
    using Kind = UpdateChecker::Outcome::Kind;
    page_.clear();
    detail_->hide();
    download_->hide();
    close_->show();
    switch (outcome.kind) {
    case Kind::available:
        message_->setText(tr("Vornhale %1 is available. You have %2.")
                              .arg(QString::fromStdString(outcome.document.version), QString::fromStdString(currentVersion)));
        if (!outcome.document.notes.empty()) {
            detail_->setText(QString::fromStdString(outcome.document.notes));
            detail_->show();
        }
        page_ = outcome.document.page;
        download_->show();
        close_->setText(tr("Later"));
        break;
    case Kind::upToDate:
        message_->setText(tr("You’re up to date."));
        close_->setText(tr("OK"));
        break;
    case Kind::failed:
        message_->setText(tr("Vornhale couldn’t check for updates."));
        detail_->setText(QString::fromStdString(outcome.reason));
        detail_->show();
        close_->setText(tr("OK"));
        break;
    }
    fit();
}

// The layout is activated first so that labels and buttons just shown or hidden are counted. The
// height then follows from the fixed width, as wrapped text needs more lines the narrower it is.
void UpdateCheckWindow::fit() {
    layout()->activate();
    setFixedHeight(layout()->heightForWidth(windowWidth));
}

void UpdateCheckWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ui::themeColor(*this, ui::Canvas()));
}

} // namespace vornhale::shell
