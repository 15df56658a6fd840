#pragma once

// The rule list and the cleanup sheet of one kept folder over its state database: records
// written through the store as an engine leaves them, a manual UI clock for the counting
// rhythm, config.json read back after each edit, and waits for the counts (which run on a
// thread of their own) to be answered.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QTest>

#include "ControlTesting.hpp"
#include "ViewsFixture.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/CleanupSheet.hpp"
#include "Vornhale/Views/FolderRuleList.hpp"
#include "Vornhale/Views/RuleRow.hpp"
#include "core/record/RoomStore.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::testing {

class RuleListFixture : public ViewsFixture {
protected:
    ui::UiClock clock;
    RoomConfig docs = folder("R1", "Docs");

    struct Indexed {
        std::string path;
        std::int64_t size = 10;
        FileClass kind = FileClass::document;
        std::int64_t used = 0; // seconds since 1970
        FileState state = FileState::local;
    };

    void SetUp() override {
        ViewsFixture::SetUp();
        clock.setMode(ui::UiClock::Mode::manual);
    }
    void start(const std::vector<Indexed>& rows = {}) {
        configure({disk(storage)}, {docs});
        if (!rows.empty()) index(rows);
    }

    void index(const std::vector<Indexed>& rows, const std::string& id = "R1") {
        RoomStore store(layout(id).database(), false);
        std::uint64_t next = 1;
        for (const auto& existing : store.allFiles()) next = std::max(next, existing.id + 1);
        for (const Indexed& row : rows) {
            FileRecord record;
            record.id = next++;
            record.path = row.path;
            record.size = row.size;
            record.fileClass = row.kind;
            record.used = row.used;
            record.state = row.state;
            store.save(record);
        }
    }

    // The list of the folder as the model has it, shown in a window of its own.
    std::unique_ptr<views::FolderRuleList> list(const std::string& id = "R1") {
        auto made = std::make_unique<views::FolderRuleList>(*bridge, *model->config().room(id), nullptr, clock);
        made->resize(960, 700);
        ui::test::showAndActivate(*made);
        return made;
    }
    // Lets the count under way answer and the list follow.
    static void answered(views::FolderRuleList& rules) {
        EXPECT_TRUE(eventually([&] {
            settle();
            return !rules.isCounting();
        }, std::chrono::seconds(60)));
        settle();
    }
    void wait(views::FolderRuleList& rules, double seconds) {
        clock.advance(seconds);
        answered(rules);
    }

    // The folder as config.json holds it now.
    RoomConfig stored(const std::string& id = "R1") const {
        return *ConfigStore::load(container / "config.json").room(id);
    }
    static std::vector<std::string> rowIDs(const views::FolderRuleList& rules) {
        std::vector<std::string> ids;
        for (QWidget* row : rules.tableRows()) ids.push_back(row->objectName().toStdString());
        return ids;
    }
    // The table row of an id as the list paints it, or none.
    static views::RuleRow* paintedRow(const views::FolderRuleList& rules, const std::string& id) {
        return dynamic_cast<views::RuleRow*>(rules.rowWidget(id));
    }
    // The Matches text of a row, "(spinner)" while counting or "" when blank.
    static std::string matches(const views::FolderRuleList& rules, const std::string& id) {
        views::RuleRow* row = paintedRow(rules, id);
        if (!row) return "(no row " + id + ")";
        const views::RuleRow::Part& cell = row->part(views::RuleRow::Cell::matches);
        if (!cell.lines.empty()) return cell.lines.front().words.toStdString();
        if (cell.spinner && helpAt(*row, views::RuleRow::Cell::matches) == tip("Counting what it matches…"))
            return "(spinner)";
        return "";
    }
    // The tooltip the row shows over the middle of what a cell shows, as the pointer finds it.
    static QString helpAt(const views::RuleRow& row, views::RuleRow::Cell cell) {
        const QRect content = QStyle::visualRect(row.layoutDirection(), row.rect(), row.contentRect(cell));
        return tip(row.helpAt(content.center()));
    }
    static QString matchesHelp(const views::FolderRuleList& rules, const std::string& id) {
        return helpAt(*paintedRow(rules, id), views::RuleRow::Cell::matches);
    }
    // The row with its controls made, as the pointer coming over it makes them: until then it
    // paints what stands in for them.
    static QWidget* made(QWidget* row) {
        if (auto* painted = dynamic_cast<views::RuleRow*>(row)) painted->makeControls();
        return row;
    }
    // The widgets of a type inside `row`, its controls made; by dynamic_cast, as the rule list's
    // own widgets carry no meta-object of their own that findChildren could tell apart.
    template <typename Widget> static std::vector<Widget*> all(QWidget* row) {
        std::vector<Widget*> found;
        made(row);
        for (QWidget* inside : row->findChildren<QWidget*>())
            if (auto* one = dynamic_cast<Widget*>(inside)) found.push_back(one);
        return found;
    }
    template <typename Control> static Control* control(QWidget* row, const QString& accessible) {
        for (Control* found : all<Control>(row))
            if (found->accessibleName() == accessible || found->text() == accessible) return found;
        return nullptr;
    }
    static void click(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        settle();
    }
    static QString tip(const QString& text) { return ui::verbatimToolTip(text); }
};

} // namespace vornhale::testing
