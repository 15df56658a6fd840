/*
 * Checks the sample data that the demo world is built from against fixed expectations: file lists,
 * cleanup items, event histories and rule usages. The functions under test are called on Demo
 * itself, without a model or a running demo, and those that need a time are handed the same fixed
 * one, so ids and times can be written out as numbers. Several tests tie a record's id to its
 * place in a source table while the list itself is sorted by path. Changing, adding or moving a
 * sample therefore usually means changing counts, ids and neighbours here too.
 */
#include <algorithm>
#include <chrono>

#include "Vornhale/Demo/Demo.hpp"
#include "core/config/Classifier.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "platform/Iso8601.hpp"

#include <gtest/gtest.h>

namespace vornhale {
namespace {

using namespace std::chrono_literals;

// Has a fraction of a second on purpose: with a whole number, cutting, rounding and keeping the
// fraction would all give the same result.
const Date now = Date(std::chrono::microseconds(1'750'000'000'654'321));

TEST(DemoSamplesTests, FileListsAreInCodePointOrderWithIdsInTableOrder) {
    struct Case {
        std::vector<FileRecord> records;
        std::size_t count;
    };
    for (const Case& c : {Case{Demo::projectsFiles(now), 27}, Case{Demo::footageFiles(now), 19}, Case{Demo::archiveFiles(now), 11}}) {
        ASSERT_EQ(c.records.size(), c.count);
        // std::string compares bytes as unsigned values, which for UTF-8 is code point order.
        // Capitals come before small letters, so "Tern/Package.rs" leads and "notes.md" ends the
        // list below.
        EXPECT_TRUE(std::is_sorted(c.records.begin(), c.records.end(), [](const auto& a, const auto& b) { return a.path < b.path; }));
        std::vector<std::uint64_t> ids;
        for (const auto& r : c.records) ids.push_back(r.id);
        std::sort(ids.begin(), ids.end());
        // Once sorted, the ids have to be 1, 2, 3 and so on up to the count, so a gap, a duplicate
        // or a start at 0 fails.
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
    }
    const auto projects = Demo::projectsFiles(now);
    EXPECT_EQ(projects.front().path, "Tern/Package.rs");
    EXPECT_EQ(projects.back().path, "notes.md");
    EXPECT_EQ(projects.back().id, 27u);
    const auto footage = Demo::footageFiles(now);
    EXPECT_EQ(footage[0].path, "LUTs/warm-forest.cube");
    EXPECT_EQ(footage[1].path, "Timeline.drp");
    EXPECT_EQ(footage[1].due, neverDue);
    EXPECT_EQ(footage[2].path, "audio/boom_take_11.wav");
    for (const auto& r : projects)
        if (r.path.rfind("Tern/", 0) == 0 && r.path.find(".rs") != std::string::npos) {
            EXPECT_EQ(r.fileClass, FileClass::source) << r.path;
        }
}

// Ids are given before sorting. "Timeline.drp" stands last in its table and has id 19, though it
// is second in the sorted list, so numbering after the sort would fail here.
TEST(DemoSamplesTests, IdsFollowTheTablesWhateverTheOrderOfPaths) {
    struct Case {
        std::vector<FileRecord> records;
        std::vector<std::pair<const char*, FileState>> table; // path and state, in table order
    };
    const Case cases[] = {
        {Demo::footageFiles(now),
         {{"day1/cam_a_0001.mov", FileState::evicted}, {"day1/cam_a_0002.mov", FileState::evicted},
          {"day1/cam_b_0001.mov", FileState::evicted}, {"day1/cam_b_0002.mov", FileState::evicted},
          {"day2/cam_a_0041.mov", FileState::synced},  {"day2/cam_a_0042.mov", FileState::synced},
          {"day2/cam_a_0043.mov", FileState::local},   {"day2/cam_b_0041.mov", FileState::synced},
          {"day2/cam_b_0042.mov", FileState::local},   {"day2/cam_b_0043.mov", FileState::local},
          {"audio/boom_take_11.wav", FileState::synced}, {"audio/boom_take_12.wav", FileState::local},
          {"renders/final_v6.mov", FileState::evicted}, {"renders/final_v7.mov", FileState::local},
          {"renders/teaser_15s.mp4", FileState::synced}, {"stills/set_0187.dng", FileState::synced},
          {"stills/set_0188.dng", FileState::local},   {"LUTs/warm-forest.cube", FileState::synced},
          {"Timeline.drp", FileState::local}}},
        {Demo::archiveFiles(now),
         {{"Old laptops/macbook-2018.dmg", FileState::evicted}, {"Old laptops/thinkpad-home.tar.zst", FileState::evicted},
          {"Photos/2019 Lisbon/IMG_2041.heic", FileState::evicted}, {"Photos/2019 Lisbon/IMG_2042.heic", FileState::evicted},
          {"Photos/2021 Kyoto/DSC_0117.raf", FileState::evicted}, {"Photos/2021 Kyoto/DSC_0118.raf", FileState::evicted},
          {"Scans/lease-2026.pdf", FileState::synced}, {"Scans/passport.pdf", FileState::synced},
          {"Taxes/2022/return.pdf", FileState::evicted}, {"Taxes/2023/receipts.zip", FileState::synced},
          {"Taxes/2023/return.pdf", FileState::synced}}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.records.size(), c.table.size());
        for (std::size_t i = 0; i < c.table.size(); ++i) {
            const auto found = std::find_if(c.records.begin(), c.records.end(),
                                            [&](const FileRecord& r) { return r.path == c.table[i].first; });
            // Has to be an ASSERT: the lines below dereference the iterator, which is not allowed
            // at the end of the list.
            ASSERT_NE(found, c.records.end()) << c.table[i].first;
            EXPECT_EQ(found->id, i + 1) << found->path;
            EXPECT_EQ(found->state, c.table[i].second) << found->path;
            // The project file is the one sample here that never falls due; the others carry 0.
            EXPECT_EQ(found->due, found->path == "Timeline.drp" ? neverDue : 0) << found->path;
        }
    }
}

TEST(DemoSamplesTests, TimesAreWholeSecondsCutFromNow) {
    const auto projects = Demo::projectsFiles(now);
    const auto page = std::find_if(projects.begin(), projects.end(), [](const auto& r) { return r.path == "atlas/src/app/page.tsx"; });
    ASSERT_NE(page, projects.end());
    // 1750000000.654321 - 172.8 = 1749999827.854321, the fraction dropped.
    EXPECT_EQ(page->used, 1749999827);
    EXPECT_EQ(page->changed, 1749999827);
    // This field counts nanoseconds, the two above seconds. The LL makes the product 64 bits wide;
    // both factors fit an int, but their product, about 1.75e18, doesn't.
    EXPECT_EQ(page->mtime, 1749999827LL * 1000000000);
    EXPECT_EQ(page->id, 6u);
    EXPECT_EQ(page->state, FileState::local);
    // Joined with "or", so a single one of these fields being set fails the line.
    EXPECT_FALSE(page->blob || page->present || page->ctime || page->uploaded || page->behind);
    const auto items = Demo::projectsCleanupItems(now);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].path, "Tern/DerivedData");
    // One day before the whole second of now: 1750000000 - 86400 = 1749913600. The last item lies
    // 52 days back, at 1745507200.
    EXPECT_EQ(items[0].used, 1750000000 - 86400);
    EXPECT_EQ(items[4].used, 1750000000 - 52 * 86400);
    for (const auto& item : items) {
        EXPECT_EQ(item.rule, "");
        EXPECT_EQ(item.sizeOnDisk, item.size);
        EXPECT_FALSE(item.kept);
    }
}

TEST(DemoSamplesTests, EventIdsOfBothHistories) {
    const auto plain = Demo::eventHistory(now, false);
    const auto attention = Demo::eventHistory(now, true);
    EXPECT_EQ(plain.at("demo-footage").front().id, 1);
    EXPECT_EQ(plain.at("demo-archive").front().path, "Taxes/2023/receipts.zip");
    EXPECT_EQ(plain.at("demo-archive").front().id, 10);
    // The attention history starts with a failure in the archive, which takes id 1, so the first
    // Footage event moves from 1 to 2.
    EXPECT_EQ(attention.at("demo-archive").front().id, 1);
    EXPECT_EQ(attention.at("demo-archive").front().kind, RoomEvent::Kind::failed);
    // Event times keep the fraction of now, unlike the file times, which are cut to whole seconds.
    EXPECT_EQ(attention.at("demo-archive").front().time, now - 540s);
    EXPECT_EQ(attention.at("demo-footage").front().id, 2);
    std::size_t count = 0;
    for (const auto& [id, list] : attention) count += list.size();
    EXPECT_EQ(count, 22u);
    const auto& footage = plain.at("demo-footage");
    const auto first = std::find_if(footage.begin(), footage.end(), [](const auto& e) { return e.time == now - 7260s; });
    // Guards the two lines below, which read this event and the one after it. Together they fix
    // the order of the neighbours: cam_b_0002 comes before cam_b_0001.
    ASSERT_NE(first, footage.end());
    EXPECT_EQ(first->path, "day1/cam_b_0002.mov");
    EXPECT_EQ((first + 1)->path, "day1/cam_b_0001.mov");
}

TEST(DemoSamplesTests, RuleUsagesCycleSampleAndKeyCleanup) {
    RoomPolicy policy;
    for (const char* pattern : {"**/.env", "a", "b", "c", "*.pem"}) policy.rules.push_back(FolderRule(pattern, true, true));
    std::vector<CleanupItem> items = {{"x/odd", CleanupItem::Kind::cache, "Nobody", "", 10, 10, 1, 0, false},
                                      {"y/odd", CleanupItem::Kind::cache, "Nobody", "", 5, 5, 2, 0, false}};
    const RuleUsages other = Demo::sampleRuleUsages("elsewhere", policy, items);
    EXPECT_TRUE(other.kinds.empty());
    ASSERT_EQ(other.folder.size(), 5u);
    EXPECT_EQ(other.folder[0].files, 1204);
    EXPECT_EQ(other.folder[0].samples, (std::vector<std::string>{"clients/2025/.env"}));
    EXPECT_EQ(other.folder[3].files, 0);
    // A rule that matches no file must not show an example path either.
    EXPECT_TRUE(other.folder[3].samples.empty());
    EXPECT_EQ(other.folder[4].files, 1204);
    EXPECT_EQ(other.folder[4].bytes, 880000000);
    EXPECT_EQ(other.folder[4].samples, (std::vector<std::string>{"clients/2025/brand.pem"}));
    ASSERT_EQ(other.cleanup.size(), 1u);
    // Both items fall under one key and are added up: 1 + 2 files and 10 + 5 bytes.
    EXPECT_EQ(other.cleanup.at("").files, 3);
    EXPECT_EQ(other.cleanup.at("").bytes, 15);
    const RuleUsages projects = Demo::sampleRuleUsages("demo-projects", policy, Demo::projectsCleanupItems(now));
    EXPECT_EQ(projects.kinds.size(), 9u);
    EXPECT_EQ(projects.kinds.at("build").files, 144455);
    EXPECT_EQ(projects.kinds.at("models").samples.size(), 3u);
    // The rule is looked up by tool and path and asked for its id, so the test doesn't depend on
    // how that key is put together.
    const auto npm = std::find_if(Cleanup::rules().begin(), Cleanup::rules().end(),
                                  [](const CleanupRule& rule) { return rule.tool == "npm" && rule.path == "node_modules"; });
    ASSERT_NE(npm, Cleanup::rules().end());
    EXPECT_EQ(projects.cleanup.at(npm->id()).samples, (std::vector<std::string>{"atlas/node_modules"}));
    EXPECT_EQ(projects.cleanup.at(npm->id()).files, 61342);
    EXPECT_EQ(Demo::sampleRuleUsages("demo-footage", policy, {}).kinds.count("temporary"), 0u);
}

} // namespace
} // namespace vornhale
