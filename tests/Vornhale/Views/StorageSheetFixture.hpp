/*
 * Shows a storage sheet in a visible window and drives it with synthetic clicks. open() creates
 * the sheet and has to come first; pick() then clicks a kind's card and returns the form that
 * follows, and reachedResult() runs the event loop until the sheet shows a result or the patience
 * runs out. The helpers reach the sheet through a QPointer, which turns null once the sheet is
 * destroyed, so a closed sheet can be told from an open one.
 */
#pragma once

// The add-storage sheet over a window of the test's own, as the main window shows it.

#include <QLabel>
#include <QPointer>
#include <QTest>

#include "ViewsFixture.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/SheetFrame.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/Views/StorageForm.hpp"
#include "Vornhale/Views/StorageSheet.hpp"

namespace vornhale::testing {

class StorageSheetFixture : public ViewsFixture {
protected:
    static constexpr int patience = 60000; // ms: a loaded machine's storage test
    std::unique_ptr<QWidget> window;
    QPointer<views::StorageSheet> sheet;

    void SetUp() override {
        ViewsFixture::SetUp();
        window = std::make_unique<QWidget>();
        window->resize(900, 900);
        window->show();
    }
    void TearDown() override {
        // The widgets were built on *model, so they go first; the wait then lets work still under
        // way end before the base fixture is taken down.
        window.reset();
        model->awaitTasks();
        ViewsFixture::TearDown();
    }
    views::StorageSheet& open(std::optional<ProviderEntry> editing = std::nullopt) {
        auto* made = new views::StorageSheet(*model, navigation, std::move(editing));
        ui::SheetHost::present(*window, made);
        sheet = made;
        settle();
        return *made;
    }
    views::StorageForm& form() {
        if (!sheet || !sheet->form()) throw std::runtime_error("no form shown");
        return *sheet->form();
    }
    views::StorageForm& pick(ProviderKind kind) {
        for (views::KindCard* card : sheet->cards())
            if (card->info().kind == kind) QTest::mouseClick(card, Qt::LeftButton);
        settle();
        return form();
    }
    bool reachedResult() {
        return QTest::qWaitFor(
            [&] { return sheet && std::holds_alternative<views::StorageSheet::Done>(sheet->step()); }, patience);
    }
    QString frameTitle() const {
        auto* label = sheet->frame()->header()->findChild<QLabel*>();
        return label ? label->text() : QString();
    }
    std::vector<QString> buttonTitles() const {
        std::vector<QString> titles;
        for (auto* button : sheet->footerButtons()) titles.push_back(button->text());
        return titles;
    }
};

} // namespace vornhale::testing
