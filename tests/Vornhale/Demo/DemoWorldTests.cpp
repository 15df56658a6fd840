/*
 * Starts the demo world on a model and compares what the two then hold with tables written out
 * here. Most starts pass false as the last argument, which leaves no clock ticking, so the figures
 * change only through the start itself or a direct call. The start already moves the transfers on
 * by one step, so the checks on them accept a range and follow what a finished upload books. The
 * clock test passes true instead and reads the demo under the model's main-thread lock. Settings
 * that a start keeps are put back by the tests that change them.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "DemoFixture.hpp"
#include "Vornhale/Model/FolderUsage.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t day = 86400;

class DemoWorldTests : public DemoFixture {};

TEST_F(DemoWorldTests, StoragesAreBuiltAsTheTableSays) {
    // Read before the start, which takes its own now slightly later. Ages measured from here
    // therefore come out a little short, and the two seconds of tolerance below cover that.
    const Date now = clockNow();
    demo.start(Demo::Variant::plain, *model, false);
    struct Row {
        const char* id;
        ProviderKind kind;
        const char* name;
        ProviderBilling billing;
        ProviderQuota quota;
        double up, down, latency;
        std::int64_t ageDays;
    };
    // In each quota given, the last two figures add up to the first, as 612 GB and 1388 GB make
    // the 2000 GB of Google Drive. The metered storage has an empty quota.
    const Row rows[] = {
        {"demo-google-drive", ProviderKind::googleDrive, "Google Drive", ProviderBilling::included,
         ProviderQuota(2000000000000, 612000000000, 1388000000000), 11200000, 38400000, 0.11, 212},
        {"demo-r2", ProviderKind::s3, "Cloudflare R2", ProviderBilling::metered, ProviderQuota(), 24600000, 86100000, 0.06, 148},
        {"demo-nas", ProviderKind::sftp, "Home NAS", ProviderBilling::included,
         ProviderQuota(8000000000000, 2880000000000, 5120000000000), 92300000, 104800000, 0.004, 96},
        {"demo-onedrive", ProviderKind::oneDrive, "OneDrive", ProviderBilling::included,
         ProviderQuota(1000000000000, 129000000000, 871000000000), 8700000, 31500000, 0.14, 41},
    };
    const AppConfig config = model->config();
    // Must stop the test on a wrong count, since the loop and the settings checks index four
    // providers.
    ASSERT_EQ(config.providers.size(), 4u);
    EXPECT_FALSE(config.paused);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(rows[i].id);
        const ProviderEntry& entry = config.providers[i];
        EXPECT_EQ(entry.config.id, rows[i].id);
        EXPECT_EQ(entry.config.kind, rows[i].kind);
        EXPECT_EQ(entry.config.name, rows[i].name);
        EXPECT_EQ(entry.billing, rows[i].billing);
        EXPECT_TRUE(entry.enabled);
        EXPECT_EQ(entry.reserve, 0);
        EXPECT_FALSE(entry.secretsChangedAt);
        // For demo-r2 the expected age is 148 * 86400 = 12787200 seconds.
        EXPECT_NEAR(std::chrono::duration<double>(now - entry.addedAt).count(), rows[i].ageDays * day, 2);
        // The probe is optional and read through the arrow from here on, so a missing one has to
        // end the test.
        ASSERT_TRUE(entry.probe);
        EXPECT_EQ(entry.probe->quota, rows[i].quota);
        EXPECT_EQ(entry.probe->uploadSpeed, rows[i].up);
        EXPECT_EQ(entry.probe->downloadSpeed, rows[i].down);
        EXPECT_EQ(entry.probe->latency, rows[i].latency);
        EXPECT_EQ(entry.probe->capabilities.maxObjectSize, std::nullopt);
        // All four storages are held to the same capabilities, so demo-r2 is expected to report a
        // quota as well, although its own quota is empty.
        EXPECT_TRUE(entry.probe->capabilities.reportsQuota);
        EXPECT_EQ(entry.probe->capabilities.preferredConcurrency, 4);
        EXPECT_FALSE(entry.probe->capabilities.slowWithManyObjects);
        EXPECT_NEAR(std::chrono::duration<double>(now - entry.probe->measuredAt).count(), 10800, 2);
    }
    const auto& r2 = config.providers[1].config.settings;
    EXPECT_EQ(r2.at("region"), "auto");
    EXPECT_EQ(r2.at("bucket"), "vornhale");
    EXPECT_EQ(r2.at("prefix"), "laptop");
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // scheme and leaves the rest of the endpoint open.
    EXPECT_EQ(r2.at("endpoint").rfind("https://", 0), 0u);
    const auto& nas = config.providers[2].config.settings;
    EXPECT_EQ(nas.at("port"), "22");
    EXPECT_EQ(nas.at("path"), "vornhale");
    // Host and username only have to be there, whatever their text. A missing key makes at()
    // throw, which fails the test too.
    EXPECT_FALSE(nas.at("host").empty());
    EXPECT_FALSE(nas.at("username").empty());
    EXPECT_TRUE(config.providers[0].config.settings.empty());
    EXPECT_TRUE(config.providers[3].config.settings.empty());
}


TEST_F(DemoWorldTests, FoldersMountsAndLocationsAreBuiltAsTheTableSays) {
    const Date now = clockNow();
    demo.start(Demo::Variant::plain, *model, false);
    const AppConfig config = model->config();
    ASSERT_EQ(config.rooms.size(), 3u);
    // The three references point into the local copy of the configuration, so they need the size
    // asserted above and stay good to the end of the test.
    const RoomConfig& projects = config.rooms[0];
    const RoomConfig& footage = config.rooms[1];
    const RoomConfig& archive = config.rooms[2];
    const std::string h = VornhalePaths::realHome().string();
    EXPECT_EQ(projects.id, "demo-projects");
    EXPECT_EQ(projects.name, "Projects");
    EXPECT_EQ(projects.kind, MountKind::fileProvider);
    EXPECT_EQ(projects.path, h + "/Projects");
    // Compared as a vector, so the order of the storages counts and not just which ones they are.
    EXPECT_EQ(projects.providerIDs, (std::vector<std::string>{"demo-r2", "demo-nas"}));
    EXPECT_EQ(projects.placement, PlacementStrategy::balanced);
    EXPECT_EQ(projects.policy.keepRecentDays, 14);
    EXPECT_EQ(projects.policy.keepLocal(), (std::vector<std::string>{"*/.git/**", "Tern/**"}));
    EXPECT_EQ(projects.policy.neverUpload(), (std::vector<std::string>{"**/.env", "**/*.pem"}));
    ASSERT_EQ(projects.policy.kindChoices.size(), 1u);
    EXPECT_TRUE(projects.policy.kindChoices.at("models").uploads);
    EXPECT_FALSE(projects.policy.kindChoices.at("models").frees);
    EXPECT_EQ(footage.id, "demo-footage");
    EXPECT_EQ(footage.kind, MountKind::fskit);
    EXPECT_EQ(footage.path, h + "/Footage");
    EXPECT_EQ(footage.providerIDs, (std::vector<std::string>{"demo-google-drive", "demo-nas"}));
    EXPECT_EQ(footage.policy.keepRecentDays, 7);
    EXPECT_EQ(footage.placement, PlacementStrategy::inOrder);
    EXPECT_EQ(archive.id, "demo-archive");
    EXPECT_EQ(archive.kind, MountKind::fileProvider);
    EXPECT_EQ(archive.path, h + "/Documents/Archive");
    EXPECT_EQ(archive.providerIDs, (std::vector<std::string>{"demo-google-drive", "demo-onedrive"}));
    EXPECT_EQ(archive.policy.keepRecentDays, 1);
    EXPECT_EQ(archive.placement, PlacementStrategy::balanced);
    // Each age equals that of one of the folder's storages in the storage test: 148 days for
    // demo-r2, 96 for demo-nas and 41 for demo-onedrive. A change to one table calls for a look at
    // the other.
    const std::pair<const RoomConfig*, std::int64_t> ages[] = {{&projects, 148}, {&footage, 96}, {&archive, 41}};
    for (const auto& [room, days] : ages) {
        EXPECT_NEAR(std::chrono::duration<double>(now - room->createdAt).count(), days * day, 2) << room->id;
        EXPECT_FALSE(room->leaving);
    }
    // Only the fskit folder has a mount state. Comparing the whole map also proves that the two
    // fileProvider folders have no entry at all.
    EXPECT_EQ(model->mounts(), (std::map<std::string, MountState>{{"demo-footage", MountState::mounted()}}));
    const auto locations = model->locations();
    // parent_path() drops the last component, or just the trailing slash when the path ends in
    // one, so these checks fix the directory and not what follows it.
    EXPECT_EQ(locations.at("demo-projects").parent_path(), fs::path(h + "/CloudStorage/Vornhale-Projects"));
    EXPECT_EQ(locations.at("demo-footage").parent_path(), fs::path(h + "/Footage"));
    EXPECT_EQ(locations.at("demo-archive").parent_path(), fs::path(h + "/CloudStorage/Vornhale-Archive"));
    EXPECT_EQ(model->lastError(), std::nullopt);
    // Memory only: nothing is written to the container.
    EXPECT_TRUE(fs::is_empty(container));
}

// The expected status of one folder under one variant. The storages are compared as a whole map,
// so a row has to list every storage of its folder.
struct StatusRow {
    Demo::Variant variant;
    const char* folder;
    RoomTotals totals;
    std::map<std::string, ProviderStatus> storages;
};

// Leaves the state and message at their defaults; a storage in trouble is made by changing them
// afterwards. An empty free stands for a storage without a quota, such as demo-r2.
ProviderStatus ready(std::int64_t stored, std::int64_t freed, double up, double down, std::optional<std::int64_t> free) {
    ProviderStatus p;
    p.storedBytes = stored;
    p.freedBytes = freed;
    p.uploadSpeed = up;
    p.downloadSpeed = down;
    p.free = free;
    return p;
}

// The arguments follow the field order: all files, then bytes and files for local, synced, freed
// and pending, then firstFreeBytes. They share one integer type, so the compiler does not notice
// two that are swapped.
RoomTotals figures(std::int64_t files, std::int64_t lb, std::int64_t lf, std::int64_t sb, std::int64_t sf, std::int64_t fb,
                   std::int64_t ff, std::int64_t pb, std::int64_t pf, std::int64_t first) {
    return {files, lb, lf, sb, sf, fb, ff, pb, pf, first};
}

TEST_F(DemoWorldTests, StatusesCarryTheTablesFiguresInBothVariants) {
    // Starts from the same figures as OneDrive in the plain archive row; the attention variant
    // changes only the state and the message.
    ProviderStatus signedOut = ready(9800000000, 9200000000, 8700000, 31500000, 871000000000);
    signedOut.state = ProviderStatus::State::needsAttention;
    signedOut.message = "Sign in to OneDrive again: the saved sign-in has expired.";
    const auto projectsStorages = std::map<std::string, ProviderStatus>{
        {"demo-r2", ready(78600000000, 60100000000, 24600000, 86100000, std::nullopt)},
        {"demo-nas", ready(46200000000, 36300000000, 92300000, 104800000, 5120000000000)}};
    const auto footageStorages = std::map<std::string, ProviderStatus>{
        {"demo-google-drive", ready(249600000000, 212000000000, 11200000, 38400000, 1388000000000)},
        {"demo-nas", ready(87200000000, 72000000000, 92300000, 104800000, 5120000000000)}};
    const auto drive = ready(23600000000, 22400000000, 11200000, 38400000, 1388000000000);
    // Plain demo-footage has no row here, because one of its uploads can finish in the start's
    // first step and shift the figures. The test of the transfers and the queue follows that case.
    const StatusRow rows[] = {
        {Demo::Variant::plain, "demo-projects",
         figures(184260, 9800000000, 13415, 28400000000, 38879, 96400000000, 131966, 0, 0, 25560000000), projectsStorages},
        {Demo::Variant::plain, "demo-archive",
         figures(21480, 300000000, 191, 1800000000, 1148, 31600000000, 20141, 0, 0, 1620000000),
         {{"demo-google-drive", drive}, {"demo-onedrive", ready(9800000000, 9200000000, 8700000, 31500000, 871000000000)}}},
        {Demo::Variant::attention, "demo-projects",
         figures(184260, 9800000000, 13415, 28400000000, 38879, 96400000000, 131966, 0, 0, 25560000000), projectsStorages},
        {Demo::Variant::attention, "demo-footage",
         figures(6912, 8900000000, 177, 52800000000, 1057, 284000000000, 5678, 6300000000, 14, 47520000000), footageStorages},
        {Demo::Variant::attention, "demo-archive",
         figures(21480, 300000000, 191, 1800000000, 1148, 31600000000, 20141, 240000000, 3, 1620000000),
         {{"demo-google-drive", drive}, {"demo-onedrive", signedOut}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.folder) + " variant " + std::to_string(static_cast<int>(row.variant)));
        // Every row starts the world again on the same model, so a row also fails when something
        // of the row before it is left in the status.
        demo.start(row.variant, *model, false);
        const RoomStatus s = status(row.folder);
        EXPECT_EQ(s.roomID, row.folder);
        EXPECT_EQ(s.totals, row.totals);
        // Pending files are part of the three shares and not a fourth one: demo-footage has 177 +
        // 1057 + 5678 = 6912 files, with its 14 pending ones among them.
        EXPECT_EQ(s.totals.files, s.totals.localFiles + s.totals.syncedFiles + s.totals.freedFiles);
        EXPECT_EQ(s.providers, row.storages);
        EXPECT_EQ(s.diskFree, 318400000000);
        EXPECT_EQ(s.diskTotal, 994660000000);
        EXPECT_EQ(s.pid, 0);
        EXPECT_FALSE(s.paused);
        EXPECT_FALSE(s.lastError);
        EXPECT_FALSE(s.build);
        EXPECT_FALSE(s.downloaded);
        EXPECT_TRUE(model->isRunning(row.folder)); // fresh right after start
        // What the status file's reader makes of it.
        EXPECT_EQ(RoomStatus::fromJson(s.toJson()).providers, s.providers);
    }
}

TEST_F(DemoWorldTests, PlainTransfersAndQueueAreTheTables) {
    const Date now = clockNow();
    demo.start(Demo::Variant::plain, *model, false);
    struct Row {
        const char* name;
        const char* provider;
        std::int64_t total, done;
        double started;
    };
    const Row footage[] = {
        {"renders/final_v7.mov", "demo-google-drive", 4820000000, 2988400000, 24.8},
        {"day2/cam_b_0042.mov", "demo-nas", 2310000000, 415800000, 7.2},
        {"12 small files", "demo-google-drive", 86000000, 34400000, 16},
        {"stills/set_0187.dng", "demo-nas", 148000000, 81400000, 22},
        {"renders/final_v7_proxy.mov", "demo-google-drive", 1260000000, 340200000, 10.8},
        {"day2/cam_c_0001.mov", "demo-nas", 2980000000, 268200000, 3.6},
    };
    // Start's refresh moved each transfer on by one step of its storage's speed.
    const auto& list = demo.transfers.at("demo-footage");
    ASSERT_EQ(list.size(), 6u);
    const RoomStatus s = status("demo-footage");
    EXPECT_EQ(s.transfers, list);
    // Counts the uploads that the first step finished. The booked totals and the stored bytes
    // begin at the table's figures and are corrected in the loop for each such upload, so the
    // checks hold whether or not one finished.
    std::size_t replaced = 0;
    RoomTotals booked = figures(6912, 8900000000, 177, 52800000000, 1057, 284000000000, 5678, 6300000000, 14, 47520000000);
    std::map<std::string, std::int64_t> stored{{"demo-google-drive", 249600000000}, {"demo-nas", 87200000000}};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(footage[i].name);
        EXPECT_EQ(list[i].direction, Transfer::Direction::up);
        // Index 14 of a UUID's text is its version digit, after eight digits, a dash, four digits
        // and another dash. A 4 marks a random id.
        EXPECT_EQ(list[i].id.upperText()[14], '4');
        // A slot keeps its place in the list when its upload is replaced, so a name that differs
        // from the table's tells that the upload has finished.
        if (list[i].name != footage[i].name) {
            // Finished by that first step (the small ones can): the first queued upload took its place.
            EXPECT_EQ(list[i].done, 0);
            // The replacement's start time is not known here, so only its form is checked:
            // rounding to whole seconds must leave it unchanged.
            EXPECT_EQ(list[i].startedAt, iso8601::wholeSeconds(list[i].startedAt));
            ++replaced;
            // Its booking, as the bookkeeping makes it of a finished upload.
            booked.localBytes -= footage[i].total;
            // For stills/set_0187.dng, 148000000 bytes move over: local falls to 8752000000,
            // synced rises to 52948000000, pending falls to 6152000000 with 13 files, and the
            // bytes stored on demo-nas rise to 87348000000.
            booked.syncedBytes += footage[i].total;
            booked.firstFreeBytes = *booked.firstFreeBytes + footage[i].total;
            booked.pendingBytes -= footage[i].total;
            booked.pendingFiles -= 1;
            stored[footage[i].provider] += footage[i].total;
            continue;
        }
        EXPECT_EQ(list[i].providerID, footage[i].provider);
        EXPECT_EQ(list[i].total, footage[i].total);
        const double speed = s.providers.at(footage[i].provider).uploadSpeed;
        // One step adds between 0.7 and 1.1 times the storage's speed. For renders/final_v7.mov at
        // 11200000 bytes a second that is 7840000 to 12320000 bytes on top of 2988400000. The one
        // byte taken off leaves room for rounding.
        EXPECT_GE(list[i].done, footage[i].done + static_cast<std::int64_t>(speed * 0.7) - 1);
        EXPECT_LE(list[i].done, footage[i].done + static_cast<std::int64_t>(speed * 1.1));
        // The seconds have a fraction, so they go through microseconds, 24.8 becoming 24800000.
        // That way the fraction still counts when the result is brought to whole seconds.
        EXPECT_EQ(list[i].startedAt, iso8601::wholeSeconds(now - std::chrono::microseconds(static_cast<std::int64_t>(footage[i].started * 1e6))));
    }
    // Only stills/set_0187.dng is near enough to its end. It lacks 66600000 bytes, and a step at
    // demo-nas's speed moves 64610000 to 101530000, so it may finish or not. The next nearest, the
    // small files, lack 51600000 bytes against a step of at most 12320000.
    EXPECT_LE(replaced, 1u);
    // Footage's figures are the table's, plus what a transfer finished by that step booked.
    EXPECT_EQ(s.totals, booked);
    for (const auto& [id, bytes] : stored) EXPECT_EQ(s.providers.at(id).storedBytes, bytes) << id;
    // A finished upload adds to what a storage holds but frees nothing on the disk, so the freed
    // bytes stay at the table's figures in either case.
    EXPECT_EQ(s.providers.at("demo-google-drive").freedBytes, 212000000000);
    EXPECT_EQ(s.providers.at("demo-nas").freedBytes, 72000000000);
    std::vector<Demo::QueuedUpload> queued{{"day2/cam_a_0043.mov", 3140000000, "demo-google-drive"},
                                           {"day2/cam_b_0043.mov", 2870000000, "demo-nas"},
                                           {"audio/boom_take_12.wav", 412000000, "demo-google-drive"},
                                           {"day3/cam_a_0001.mov", 3960000000, "demo-google-drive"},
                                           {"stills/set_0188.dng", 148000000, "demo-nas"},
                                           {"day3/cam_b_0001.mov", 2540000000, "demo-nas"}};
    // An upload taken from the front of the queue also goes to its back, so the queue keeps six
    // entries. With one replaced, day2/cam_b_0043.mov comes first and day2/cam_a_0043.mov last;
    // with none, the rotation changes nothing.
    std::rotate(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(replaced), queued.end());
    EXPECT_EQ(demo.queue.at("demo-footage"), queued);
    // The start has moved this download on too, so its done is left unchecked and only the fixed
    // fields are compared.
    const auto& projects = demo.transfers.at("demo-projects");
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].direction, Transfer::Direction::down);
    EXPECT_EQ(projects[0].name, "atlas/assets/hero-reel.psd");
    EXPECT_EQ(projects[0].providerID, "demo-r2");
    EXPECT_EQ(projects[0].total, 612000000);
    // A folder with no waiting uploads has no key in the queue, while cleanup keeps an empty list
    // for it. The at() calls on cleanup below rely on that, since they throw on a missing key.
    EXPECT_EQ(demo.queue.size(), 1u);
    EXPECT_TRUE(demo.switchedOff.empty());
    EXPECT_EQ(demo.cleanup.at("demo-projects").size(), 5u);
    EXPECT_TRUE(demo.cleanup.at("demo-footage").empty());
    EXPECT_TRUE(demo.cleanup.at("demo-archive").empty());
}

TEST_F(DemoWorldTests, AttentionShowsTroubleAndNoActivity) {
    demo.start(Demo::Variant::attention, *model, false);
    EXPECT_EQ(demo.switchedOff, (std::set<std::string>{"demo-projects"}));
    EXPECT_EQ(model->mounts().at("demo-footage"), MountState::extensionDisabled());
    EXPECT_TRUE(demo.transfers.empty());
    EXPECT_TRUE(demo.queue.empty());
    for (const char* id : {"demo-projects", "demo-footage", "demo-archive"}) EXPECT_TRUE(shown(id).empty()) << id;
    EXPECT_EQ(demo.events.at("demo-archive").front().id, 1);
    EXPECT_EQ(demo.files.size(), 3u);
}

TEST_F(DemoWorldTests, TheWorldsSwitchedOffFolderIsSwitchedOffForTheModelFromItsStartAndAtEveryLook) {
    // A domain manager that calls every folder switched on is not what the made-up world asks.
    int lookups = 0;
    // Answers yes for every folder and counts the questions. If the model asked it, demo-projects
    // would look switched on and the count at the end would not be 0.
    model->folderHealth().setDomainLookup([&](const RoomConfig&) -> std::optional<bool> {
        ++lookups;
        return true;
    });
    const auto stateOf = [&](const char* id) { return model->state(*model->config().room(id)); };
    // Going from attention to plain and back shows that a start both clears the switched-off
    // folder and sets it again.
    for (const auto& [variant, projects] : {std::pair{Demo::Variant::attention, true}, std::pair{Demo::Variant::plain, false},
                                            std::pair{Demo::Variant::attention, true}}) {
        demo.start(variant, *model, false);
        // The first pass sees the state as the start left it, and the refresh at its end comes
        // before the second pass, so a refresh that overwrote the demo's answer would show there.
        for (int look = 0; look < 2; ++look) {
            SCOPED_TRACE(look == 0 ? "as started" : "after a watcher's look");
            EXPECT_EQ(stateOf("demo-projects").is<FolderState::SwitchedOff>(), projects);
            EXPECT_FALSE(stateOf("demo-archive").is<FolderState::SwitchedOff>());
            EXPECT_EQ(model->folderHealth().switchedOff(),
                      projects ? std::set<std::string>{"demo-projects"} : std::set<std::string>{});
            model->folderHealth().refresh(*model);
        }
    }
    EXPECT_EQ(lookups, 0);
}

TEST_F(DemoWorldTests, NewShowsNothingWhileDemoModeStaysOn) {
    // Fills the world first, so the emptiness checked below is the work of the second start and
    // not just how a fresh model begins.
    demo.start(Demo::Variant::plain, *model, false);
    demo.start(Demo::Variant::newUser, *model, false);
    EXPECT_TRUE(demo.isActive);
    EXPECT_EQ(model->config(), AppConfig{});
    EXPECT_TRUE(model->statuses().empty());
    EXPECT_TRUE(model->mounts().empty());
    EXPECT_TRUE(model->locations().empty());
    EXPECT_TRUE(demo.files.empty() && demo.events.empty() && demo.cleanup.empty());
    EXPECT_TRUE(demo.transfers.empty() && demo.queue.empty());
    demo.refreshStatuses(*model); // a tick on the empty world does nothing
    EXPECT_TRUE(model->statuses().empty());
}

TEST_F(DemoWorldTests, ASecondStartGivesNewIdsAndKeepsEventIdsGoingOn) {
    // Neither setting belongs to the world that a start builds, so both must come through the two
    // starts unchanged.
    demo.opensAtLogin = false;
    demo.previousBuild = {"demo-footage"};
    demo.start(Demo::Variant::plain, *model, false);
    const auto first = demo.transfers.at("demo-footage");
    demo.record({0, clockNow(), RoomEvent::Kind::notice, "x", "", 0}, "demo-projects");
    const std::int64_t last = demo.nextEventID;
    demo.start(Demo::Variant::plain, *model, false);
    const auto second = demo.transfers.at("demo-footage");
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i].id, second[i].id);
    // Never reset: the restart's first step may book a finished transfer, never an id used before.
    EXPECT_GE(demo.nextEventID, last);
    // Read again instead of reusing last, because the second start may itself have recorded an
    // event for a finished transfer.
    const std::int64_t before = demo.nextEventID;
    demo.record({0, clockNow(), RoomEvent::Kind::notice, "y", "", 0}, "demo-projects");
    // The event was passed in with id 0. Recording it gives it the next id and puts it at the
    // front, so the newest event comes first.
    EXPECT_EQ(demo.events.at("demo-projects").front().id, before + 1);
    EXPECT_FALSE(demo.opensAtLogin);
    EXPECT_EQ(demo.previousBuild, (std::set<std::string>{"demo-footage"}));
    // Put back by hand: a start keeps both values, so starting again would not reset them.
    demo.opensAtLogin = true;
    demo.previousBuild.clear();
}

TEST_F(DemoWorldTests, TheFoldersShownAsThePreviousBuildAreTheDemosOwn) {
    demo.start(Demo::Variant::plain, *model, false);
    const auto footage = *model->config().room("demo-footage");
    const auto projects = *model->config().room("demo-projects");
    EXPECT_FALSE(runsPreviousBuild(*model, footage));
    {
        // This test changes the set under the model's main-thread lock, and the braces release the
        // lock before runsPreviousBuild is called.
        std::lock_guard main(model->mainThread());
        demo.previousBuild = {"demo-footage", "demo-projects"};
    }
    EXPECT_TRUE(runsPreviousBuild(*model, footage));
    // A File Provider folder never runs a previous build, whatever the demo says.
    EXPECT_FALSE(runsPreviousBuild(*model, projects));
    std::lock_guard main(model->mainThread());
    demo.previousBuild.clear();
}

TEST(DemoClockTests, TwoStartsLeaveOneActingClock) {
    // The clock outlives any one test's scope, so its model lives to the end of the process.
    static AppModel* const longLived = new AppModel();
    Demo& demo = Demo::shared();
    TempDir dir("vornhale-demo-clock");
    // The test does not use the fixture, so it points the container at its own directory and takes
    // the override away itself as its last step, before the directory object goes.
    VornhalePaths::setContainerOverride(dir.path());
    demo.start(Demo::Variant::plain, *longLived, true);
    // Starts again while the first clock is running. The new start has to replace that clock, as a
    // second one beside it would double the ticks counted below.
    demo.start(Demo::Variant::plain, *longLived, true);
    std::uint64_t before = 0;
    {
        // The clock acts while the test sleeps, so its count is read under the main-thread lock.
        // The lock is given back before the sleep, which leaves the main thread free for the
        // ticks.
        std::lock_guard main(longLived->mainThread());
        before = demo.ticks();
        EXPECT_TRUE(demo.isTicking());
    }
    std::this_thread::sleep_for(3500ms);
    std::uint64_t acted = 0;
    {
        std::lock_guard main(longLived->mainThread());
        acted = demo.ticks() - before;
        // A folder counts as running while its status is fresh, so after this sleep the check
        // shows the status still holding up with the clock on.
        EXPECT_TRUE(longLived->isRunning("demo-footage"));
    }
    // One clock ticks three times in 3.5 s; two would have ticked about six times.
    EXPECT_GE(acted, 2u);
    // One tick either way allows for where the sleep begins and ends between two ticks, and the
    // six of a doubled clock still fall outside the range.
    EXPECT_LE(acted, 4u);
    // A start without a clock also has to stop the one already running, and the flag must say so
    // as soon as the start returns.
    demo.start(Demo::Variant::plain, *longLived, false);
    std::uint64_t stopped = 0;
    {
        std::lock_guard main(longLived->mainThread());
        stopped = demo.ticks();
        EXPECT_FALSE(demo.isTicking());
    }
    // Longer than the one second or so between ticks, so a clock that was still alive would have
    // raised the count by the time it is compared.
    std::this_thread::sleep_for(1500ms);
    std::lock_guard main(longLived->mainThread());
    EXPECT_EQ(demo.ticks(), stopped);
    VornhalePaths::setContainerOverride(std::nullopt);
}

} // namespace
} // namespace vornhale::testing
