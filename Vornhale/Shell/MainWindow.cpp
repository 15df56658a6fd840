#include "Vornhale/Shell/MainWindow.hpp"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QGridLayout>
#include <QPainter>

#include "Vornhale/Shell/HeaderActions.hpp"
#include "Vornhale/Shell/MainContent.hpp"
#include "Vornhale/Shell/SectionBackButton.hpp"
#include "Vornhale/Shell/SectionTabs.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/SheetHost.hpp"

namespace vornhale::shell {

namespace {

// A plain area on Canvas.
class CanvasArea : public QWidget {
public:
    explicit CanvasArea(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), ui::themeColor(*this, ui::Canvas()));
    }
};

} // namespace

MainWindow::MainWindow(AppModel& model, Navigation& navigation, const SectionViews& views,
                       std::function<void()> openSettings, QWidget* parent)
    : QMainWindow(parent), bridge_(new ui::ModelBridge(model, navigation, this)), views_(views) {
    setObjectName("main");
    setWindowTitle("Vornhale");
    auto* central = new CanvasArea(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Linux puts nothing of the application's in a title bar: the header is the client area's top.
    header_ = new CanvasArea(central);
    header_->setObjectName("header");
    header_->setFixedHeight(headerHeight);
    auto* row = new QGridLayout(header_);
    row->setContentsMargins(20, 0, 16, 0);
    row->setHorizontalSpacing(12);
    back_ = new SectionBackButton(*bridge_, header_);
    tabs_ = new SectionTabs(*bridge_, header_);
    actions_ = new HeaderActions(*bridge_, std::move(openSettings), header_);
    row->addWidget(back_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(tabs_, 0, 1, Qt::AlignCenter);
    row->addWidget(actions_, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    // Equal sides keep the tabs at the centre whatever stands beside them.
    row->setColumnStretch(0, 1);
    row->setColumnStretch(2, 1);
    column->addWidget(header_);

    content_ = new MainContent(*bridge_, views_, central);
    column->addWidget(content_, 1);
    setCentralWidget(central);

    resize(880, 600);
    setMinimumSize(780, 520);

    connect(bridge_, &ui::ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        if (property == Navigation::Property::sheet) followSheet();
    });
    followSheet();
}

MainWindow::~MainWindow() {
    // The sheet's dismissal must not reach back into a window that is going.
    presented_.reset();
    if (ui::SheetHost::presented(*this)) ui::SheetHost::dismiss(*this);
}

void MainWindow::open() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The application goes on without its window; opening it shows this one again.
    event->accept();
    hide();
}

void MainWindow::followSheet() {
    const auto wanted = bridge_->navigation().sheet();
    if (wanted == presented_) return;
    presented_.reset();
    // Replacing or removing a sheet: its dismissal is not the user's.
    if (ui::SheetHost::presented(*this)) ui::SheetHost::dismiss(*this);
    if (!wanted) return;
    AppModel& model = bridge_->model();
    Navigation& navigation = bridge_->navigation();
    QWidget* sheet = nullptr;
    if (*wanted == Navigation::Sheet::newFolder && views_.newFolderSheet)
        sheet = views_.newFolderSheet(model, navigation, navigation.newFolderPath());
    if (*wanted == Navigation::Sheet::addStorage && views_.storageSheet) sheet = views_.storageSheet(model, navigation);
    if (!sheet) return;
    presented_ = wanted;
    ui::SheetHost::present(*this, sheet, [this, shown = *wanted] {
        // Closed by any means: the navigation forgets the sheet, so it can be asked for again.
        if (presented_ != shown) return;
        presented_.reset();
        bridge_->navigation().setSheet(std::nullopt);
    });
}

} // namespace vornhale::shell
