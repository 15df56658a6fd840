// Which transfer holds which lane of the activity strip as transfers come and go, and the
// tiles' figures, routes and landmarks.
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "ViewsFixture.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/ProgressLine.hpp"
#include "Vornhale/Views/LaneCell.hpp"
#include "Vornhale/Views/TransferLanes.hpp"
#include "Vornhale/Views/TransferRow.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;

namespace {

// The ids are drawn once and kept for the whole run, so a letter means the same transfer in every
// step and in every TransferLanes being compared.
const std::map<char, Uuid>& named() {
    static const std::map<char, Uuid> ids{{'A', Uuid::random()}, {'B', Uuid::random()}, {'C', Uuid::random()},
                                          {'D', Uuid::random()}, {'E', Uuid::random()}};
    return ids;
}
// Order and repeats are kept, so "AA" gives the same id twice, and an empty text gives no
// transfers. A letter outside A to E throws from at().
std::vector<Uuid> ids(const std::string& letters) {
    std::vector<Uuid> found;
    for (char letter : letters) found.push_back(named().at(letter));
    return found;
}
// The lanes as letters, "." for an empty one.
std::string occupancy(const TransferLanes& lanes) {
    // Turning lanes back into letters lets a failure print "A.C" instead of random ids.
    std::string text;
    for (const auto& id : lanes.ids) {
        char letter = '.';
        if (id)
            for (const auto& [name, uuid] : named())
                if (uuid == *id) letter = name;
        text += letter;
    }
    return text;
}

TEST(TransferLanesTable, LanesKeepTheirPlaceGapsCloseAfterFourSecondsAndTrailingOnesAtOnce) {
    const Date start = dateNow();
    // The time counts from the start of the case, not from the step before.
    struct Step {
        std::string running; // the transfers under way, in the model's order
        double at;           // seconds after the start
        std::string lanes;   // the lanes after the update
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // In the first case B's lane empties at 1 s: at 4.9 s only 3.9 s have passed and the gap
    // stays, at 5 s the full 4 s have, and C moves up. D takes the gap at lane 1 though the model
    // lists it last, and keeps it. In ".B" the gap stands before a lane in use; once B ends both
    // lanes are trailing, so both go, although A's gap is only 1 s old.
    const std::vector<Case> cases{
        {"a gap is kept 4 s", {{"ABC", 0, "ABC"}, {"AC", 1, "A.C"}, {"AC", 4.9, "A.C"}, {"AC", 5, "AC"}}},
        {"trailing lanes close at once", {{"AB", 0, "AB"}, {"A", 1, "A"}}},
        {"a new transfer takes the gap", {{"ABC", 0, "ABC"}, {"AC", 1, "A.C"}, {"ACD", 2, "ADC"}, {"ACD", 9, "ADC"}}},
        {"one ending as another starts", {{"AB", 0, "AB"}, {"DB", 1, "DB"}}},
        {"two appended in order", {{"A", 0, "A"}, {"AED", 1, "AED"}}},
        {"all ending", {{"ABC", 0, "ABC"}, {"", 1, ""}}},
        {"an empty lane before the last one that ends", {{"AB", 0, "AB"}, {"B", 1, ".B"}, {"", 2, ""}}},
        {"listed twice holds one lane", {{"AA", 0, "A"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no lanes, while its steps build on one another, since a lane's
        // place depends on the updates before.
        TransferLanes lanes;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.at);
            // The steps hold fractional seconds such as 4.9, which the cast turns into the clock's
            // own unit before they are added.
            lanes.update(ids(step.running), start + std::chrono::duration_cast<Date::duration>(
                                                        std::chrono::duration<double>(step.at)));
            EXPECT_EQ(occupancy(lanes), step.lanes);
            // Asserted, not expected, because the loop below uses one index for both lists.
            ASSERT_EQ(lanes.ids.size(), lanes.emptied.size());
            // A lane has either a transfer or the time at which it emptied, never both and never
            // neither.
            for (std::size_t lane = 0; lane < lanes.ids.size(); ++lane)
                EXPECT_EQ(lanes.ids[lane].has_value(), !lanes.emptied[lane].has_value()) << "lane " << lane;
        }
    }
}

TEST(TransferLanesTable, TheGapTakenClearsItsEmptiedTime) {
    const Date start = dateNow();
    TransferLanes lanes;
    lanes.update(ids("ABC"), start);
    lanes.update(ids("AC"), start + 1s);
    ASSERT_EQ(occupancy(lanes), "A.C");
    // The time recorded is that of the update that first missed the transfer, and the four seconds
    // run from there.
    EXPECT_EQ(lanes.emptied[1], start + 1s);
    lanes.update(ids("ACD"), start + 2s);
    EXPECT_EQ(occupancy(lanes), "ADC");
    // Lane 1 is in use again, so the time of its earlier gap must not remain with it.
    EXPECT_FALSE(lanes.emptied[1]);
}

TEST(TransferLanesTable, EqualityLooksAtTheLanesAloneNotWhenTheyEmptied) {
    const Date start = dateNow();
    TransferLanes first;
    TransferLanes second;
    for (TransferLanes* lanes : {&first, &second}) lanes->update(ids("ABC"), start);
    // Both end up as "A.C", with lane 1 emptied at 1 s in one and at 3 s in the other.
    first.update(ids("AC"), start + 1s);
    second.update(ids("AC"), start + 3s);
    // Without this the equality below would prove nothing, since the times could simply be the
    // same.
    ASSERT_NE(first.emptied, second.emptied);
    EXPECT_EQ(first, second);
    second.update(ids("ACD"), start + 4s);
    EXPECT_FALSE(first == second);
}

// Every call draws a new id, so two transfers under one file name remain distinct. The total comes
// before the bytes done; both are plain integers, so the compiler would not notice them swapped.
Transfer transfer(Transfer::Direction direction, std::string name, std::string storage, std::int64_t total,
                  std::int64_t done) {
    return Transfer{Uuid::random(), direction, std::move(name), std::move(storage), total, done, dateNow()};
}

class Tiles : public ViewsFixture {
protected:
    RoomConfig photos = folder("P", "Photos");
    // The storage's id "archive" is what the transfers refer to, and its name "Archive" is what
    // routes show. Each call returns a new configuration, so a test may alter its copy.
    AppConfig config() const {
        AppConfig c;
        c.providers.push_back(diskEntry("archive", storage, "Archive"));
        c.rooms = {photos};
        return c;
    }
};

TEST_F(Tiles, PercentagesTruncateAndNeverReachAHundred) {
    struct Case {
        std::int64_t total, done;
        double fraction;
        std::string percent;
    };
    // A total of zero or less gives 0 without dividing, and more done than the total is held at 1,
    // as with 5000 of 1000. The text truncates, so 99.9999 reads 99%, and it stays at 99% even
    // when the fraction is 1.
    const std::vector<Case> cases{
        {0, 0, 0, "0%"},          {0, 500, 0, "0%"},          {-3, 1, 0, "0%"},
        {1'000'000, 999'999, 0.999999, "99%"}, {1'000'000, 1'000'000, 1, "99%"}, {1000, 5000, 1, "99%"},
        {1000, 421, 0.421, "42%"},
    };
    // Stands before the row so that it outlives it, and runs by hand so that the line moves only
    // when the test advances it.
    ui::UiClock clock;
    clock.setMode(ui::UiClock::Mode::manual);
    TransferRow row(nullptr, clock);
    row.resize(250, TransferRow::height);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
        const Transfer t = transfer(Transfer::Direction::up, "movie.mov", "archive", c.total, c.done);
        EXPECT_DOUBLE_EQ(TransferRow::fraction(t), c.fraction);
        row.setTransfer(photos, t, config());
        EXPECT_EQ(row.percentText().toStdString(), c.percent);
        EXPECT_DOUBLE_EQ(row.progressLine()->value(), c.fraction);
    }
    // An empty total: the line shows only its starting dot; a full one runs to the end.
    row.setTransfer(photos, transfer(Transfer::Direction::up, "a", "archive", 0, 0), config());
    // Time has to pass before the width is read, because the clock stands still otherwise and the
    // line could not move to its new value.
    clock.advance(2);
    const double width = row.progressLine()->width();
    EXPECT_LE(row.progressLine()->doneWidth(width), 4.0);
    row.setTransfer(photos, transfer(Transfer::Direction::up, "a", "archive", 10, 10), config());
    clock.advance(2);
    // The limit of 99 applies to the text alone: the line of a complete transfer fills its whole
    // width.
    EXPECT_DOUBLE_EQ(row.progressLine()->doneWidth(width), width);
    render(row, "tile-full");
}

TEST_F(Tiles, RoutesRunFromWhereTheBytesAreAndAStorageNoLongerKnownReadsStorage) {
    const Transfer up = transfer(Transfer::Direction::up, "a.jpg", "archive", 10, 1);
    const Transfer down = transfer(Transfer::Direction::down, "a.jpg", "archive", 10, 1);
    EXPECT_EQ(TransferRow::route(photos, up, config()).toStdString(), "Photos to Archive");
    EXPECT_EQ(TransferRow::route(photos, down, config()).toStdString(), "Archive to Photos");
    // Only this copy loses its storages, so the same transfers now refer to an id that can no
    // longer be looked up.
    AppConfig removed = config();
    removed.providers.clear();
    EXPECT_EQ(TransferRow::route(photos, up, removed).toStdString(), "Photos to storage");
    EXPECT_EQ(TransferRow::route(photos, down, removed).toStdString(), "storage to Photos");
}

TEST_F(Tiles, TheTileIsMarkedByItsFileNameAndACellByItsLane) {
    const Transfer first = transfer(Transfer::Direction::up, "same.txt", "archive", 10, 1);
    const Transfer second = transfer(Transfer::Direction::down, "same.txt", "archive", 10, 1);
    // Declared before the cells, which are its children on the stack. They are destroyed first and
    // leave the parent; in the reverse order the strip would delete them itself.
    QWidget strip;
    strip.resize(600, 76);
    LaneCell left(0, &strip);
    LaneCell right(1, &strip);
    left.setGeometry(0, 0, 250, 76);
    right.setGeometry(262, 0, 250, 76);
    const std::vector<std::pair<RoomConfig, Transfer>> transfers{{photos, first}, {photos, second}};
    // Each cell finds its transfer by id in the shared list. Both are called same.txt, so the
    // direction checked below shows that the name was not used.
    left.setLane(first.id, transfers, config());
    right.setLane(second.id, transfers, config());
    strip.show();
    settle();
    ASSERT_NE(left.tile(), nullptr);
    ASSERT_NE(right.tile(), nullptr);
    EXPECT_EQ(right.tile()->direction(), Transfer::Direction::down);
    auto frames = ui::LandmarkRecorder(&strip).frames();
    EXPECT_EQ(frames["lane/0"], QRectF(0, 0, 250, 76));
    EXPECT_EQ(frames["lane/1"], QRectF(262, 0, 250, 76));
    ASSERT_TRUE(frames.count("transfer/same.txt"));
    EXPECT_EQ(frames["transfer/same.txt"], QRectF(262, 0, 250, 76)) << "the later tile under the same name wins";
    // The size is the transfer's total, not the 1 byte done so far.
    EXPECT_EQ(right.tile()->sizeText().toStdString(), "10 bytes");
    render(strip, "tiles-same-name");

    // A lane whose transfer is not among those read shows the placeholder.
    right.setLane(Uuid::random(), transfers, config());
    EXPECT_EQ(right.tile(), nullptr);
    frames = ui::LandmarkRecorder(&strip).frames();
    // With the right tile gone, the name's landmark falls to the left tile, which had it hidden
    // behind the later one.
    EXPECT_EQ(frames["transfer/same.txt"], QRectF(0, 0, 250, 76));
    // The picture is drawn at twice the widget's size, hence the factor 2. The point (380, 38)
    // lies inside the right cell, which spans 262 to 512, at half its height.
    const QImage picture = render(strip, "tiles-placeholder");
    EXPECT_GT(picture.pixelColor(QPoint(2 * 380, 2 * 38)).alpha(), 0) << "the faint placeholder";
    EXPECT_LT(picture.pixelColor(QPoint(2 * 380, 2 * 38)).alpha(), 20);
}

} // namespace
