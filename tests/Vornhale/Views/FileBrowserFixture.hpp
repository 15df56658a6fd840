#pragma once

// The file browser of one kept folder over its state database: records written through the
// store itself, a manual UI clock for the browser's rhythm, and helpers that wait for the
// browser's reads (which run on a thread of their own) to be answered.

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <QAbstractScrollArea>
#include <QMenu>

#include "ViewsFixture.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/FileBrowser.hpp"
#include "Vornhale/Views/FileBrowserPlaceholder.hpp"
#include "Vornhale/Views/FileBrowserRow.hpp"
#include "core/record/RoomStore.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::testing {

class FileBrowserFixture : public ViewsFixture {
protected:
    ui::UiClock clock;
    RoomConfig docs = folder("R1", "Docs", MountKind::fileProvider);

    struct Indexed {
        std::string path;
        std::int64_t size = 10;
        FileState state = FileState::synced;
        std::int64_t due = 0;
    };

    void SetUp() override {
        ViewsFixture::SetUp();
        clock.setMode(ui::UiClock::Mode::manual);
        configure({disk(storage)}, {docs});
    }

    // Records written into the folder's database as its engine would have them.
    void index(const std::vector<Indexed>& rows, const std::string& id = "R1") {
        RoomStore store(layout(id).database(), false);
        std::uint64_t next = 1;
        for (const auto& existing : store.allFiles()) next = std::max(next, existing.id + 1);
        for (const Indexed& row : rows) {
            FileRecord record;
            record.id = next++;
            record.path = row.path;
            record.size = row.size;
            record.state = row.state;
            record.due = row.due;
            store.save(record);
        }
    }
    void unindex(const std::string& path, const std::string& id = "R1") {
        RoomStore store(layout(id).database(), false);
        for (const auto& existing : store.allFiles())
            if (existing.path == path) store.removeFile(existing.id, 0);
    }

    std::unique_ptr<views::FileBrowser> browse(const std::string& id = "R1") {
        auto made = std::make_unique<views::FileBrowser>(*bridge, id, nullptr, clock);
        made->resize(900, 600);
        made->show();
        return made;
    }
    // Lets every read under way answer and the views follow.
    static void answered(views::FileBrowser& browser) {
        EXPECT_TRUE(eventually([&] {
            settle();
            return !browser.isReading();
        }, std::chrono::seconds(60)));
        settle();
    }
    // Moves the manual clock on and lets what that starts answer.
    void wait(views::FileBrowser& browser, double seconds) {
        clock.advance(seconds);
        answered(browser);
    }

    // The shown lines as "<indent>name" for entries ("/" after folders) and "<indent>[text]"
    // for placeholders, two spaces per depth.
    static std::vector<std::string> lines(const views::FileBrowser& browser) {
        std::vector<std::string> shown;
        for (const auto& row : browser.rows()) {
            const std::string indent(std::size_t(2 * row.depth), ' ');
            if (!row.entry)
                shown.push_back(indent + "[" + browser.placeholderText(row.path).toStdString() + "]");
            else
                shown.push_back(indent + row.entry->name + (row.entry->isDirectory ? "/" : ""));
        }
        return shown;
    }
    static std::vector<std::string> actions(QMenu& menu) {
        std::vector<std::string> found;
        for (QAction* action : menu.actions())
            found.push_back(action->text().toStdString() + (action->isEnabled() ? "" : " (off)"));
        return found;
    }
    static QAction* action(QMenu& menu, const std::string& title) {
        for (QAction* item : menu.actions())
            if (item->text().toStdString() == title) return item;
        return nullptr;
    }
    static views::FileBrowser::Row rowFor(const views::FileBrowser& browser, const std::string& path, bool folder) {
        for (const auto& row : browser.rows())
            if (row.entry && row.path == path && row.entry->isDirectory == folder) return row;
        ADD_FAILURE() << "no row " << path;
        return {};
    }
    // A status as a running engine writes it, so that the folder takes requests.
    void running(std::int64_t syncedBytes = 0) {
        RoomStatus s = status("R1", clockNow());
        s.totals.syncedBytes = syncedBytes;
        write(s);
        model->refresh();
        settle();
    }
};

} // namespace vornhale::testing
