// The demo's sample data: file lists, the event history, cleanup candidates and rule counts.
#include <algorithm>
#include <chrono>

#include "Vornhale/Demo/Demo.hpp"
#include "core/config/Classifier.hpp"
#include "core/config/PolicyEvaluator.hpp"

namespace vornhale {

namespace {

// Short name for the tables below, used as the due value of rows that have one.
constexpr std::int64_t never = neverDue;

// One sample file as written in the tables: size in bytes and age in days before the given time.
// Rows that give no due value get 0.
struct Row {
    const char* path;
    std::int64_t size;
    FileState state;
    double ageDays;
    std::int64_t due = 0;
};

// Seconds since 1970 of `now` minus the age, the fraction dropped.
std::int64_t secondsBefore(Date now, double ageDays) {
    // The clock's count is taken as microseconds. Adding 0.5 rounds the age to the nearest one, so
    // 0.002 days become 172,800,000 microseconds and floating-point error does not shift the
    // result.
    const auto micros = now.time_since_epoch().count() - static_cast<std::int64_t>(ageDays * 86400.0 * 1e6 + 0.5);
    // Integer division rounds towards zero, so times before 1970 need their own branch to round
    // down: -1 microsecond gives second -1, not 0.
    return micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
}

// Turns table rows into full records, all dated relative to `now` so that the samples never look
// stale. Ids count from 1 in row order and are given out before the sort, so they do not follow
// the path order: in the footage list "LUTs/warm-forest.cube" sorts first but has id 18.
std::vector<FileRecord> fileList(Date now, std::initializer_list<Row> rows) {
    std::vector<FileRecord> records;
    for (const Row& row : rows) {
        const std::int64_t t = secondsBefore(now, row.ageDays);
        FileRecord record;
        record.id = records.size() + 1;
        record.path = row.path;
        record.size = row.size;
        // The modification time is in nanoseconds, while used and changed stay in seconds.
        record.mtime = t * 1000000000;
        record.used = t;
        record.changed = t;
        record.state = row.state;
        record.due = row.due;
        const KindRule* rule = Classifier::ruleFor(record.path, 0);
        // A path that no classifier rule covers is treated as a document.
        record.fileClass = rule ? rule->kind : FileClass::document;
        records.push_back(std::move(record));
    }
    // Plain byte order puts capitals before small letters. Demo::directoryEntries keeps the order
    // it reads, so a listing made from these records follows it.
    std::sort(records.begin(), records.end(), [](const FileRecord& a, const FileRecord& b) { return a.path < b.path; });
    return records;
}

// Short names that keep the tables readable.
constexpr FileState local = FileState::local;
constexpr FileState synced = FileState::synced;
constexpr FileState evicted = FileState::evicted;

} // namespace

// Sizes and paths here are repeated in eventHistory: the 2024 transactions file has 780,000,000
// bytes in both places. Change the two together, or the activity view will disagree with the file
// list.
std::vector<FileRecord> Demo::projectsFiles(Date now) {
    return fileList(now, {
        {"atlas/.env", 412, local, 30, never},
        {"atlas/README.md", 6100, synced, 12},
        {"atlas/package.json", 2300, synced, 3},
        {"atlas/pnpm-lock.yaml", 412000, synced, 3},
        {"atlas/src/app/layout.tsx", 1800, synced, 9},
        {"atlas/src/app/page.tsx", 9400, local, 0.002},
        {"atlas/src/components/Chart.tsx", 12000, synced, 0.03},
        {"atlas/src/components/Legend.tsx", 3100, synced, 5},
        {"atlas/assets/hero-reel.psd", 612000000, evicted, 64},
        {"atlas/assets/brand/logo.svg", 18000, synced, 21},
        {"atlas/assets/brand/wordmark.ai", 4200000, synced, 1},
        {"ledger/Cargo.toml", 1100, synced, 18},
        {"ledger/Cargo.lock", 88000, synced, 18},
        {"ledger/src/main.rs", 14000, synced, 18},
        {"ledger/src/ledger.rs", 41000, synced, 16},
        {"ledger/fixtures/2019-transactions.csv", 1900000000, evicted, 140},
        {"ledger/fixtures/2020-transactions.csv", 2300000000, evicted, 140},
        {"ledger/fixtures/2024-transactions.csv", 780000000, synced, 0.01},
        {"Tern/Package.rs", 2000, synced, 2},
        {"Tern/Sources/Tern/TernApp.rs", 3400, synced, 2},
        {"Tern/Sources/Tern/Model/Flight.rs", 7800, synced, 1},
        {"Tern/Tern.xcodeproj/project.pbxproj", 96000, synced, 2},
        {"clients/2023/northwind-pitch.key", 1200000000, evicted, 410},
        {"clients/2023/northwind-contract.pdf", 2400000, evicted, 410},
        {"clients/2024/harbor-brand-guide.pdf", 86000000, evicted, 190},
        {"clients/2025/harbor-site.fig", 340000000, synced, 6},
        {"notes.md", 24000, local, 0.004},
    });
}

// Ages are fractions of a day, so 0.01 means 864 seconds, a little over 14 minutes. The day1 clips
// are evicted while day2 mixes synced and local, which gives the folder all three states. The
// project timeline is the one row with a due value of its own.
std::vector<FileRecord> Demo::footageFiles(Date now) {
    return fileList(now, {
        {"day1/cam_a_0001.mov", 3400000000, evicted, 9},
        {"day1/cam_a_0002.mov", 3600000000, evicted, 9},
        {"day1/cam_b_0001.mov", 2900000000, evicted, 9},
        {"day1/cam_b_0002.mov", 3100000000, evicted, 9},
        {"day2/cam_a_0041.mov", 3100000000, synced, 1},
        {"day2/cam_a_0042.mov", 3200000000, synced, 0.01},
        {"day2/cam_a_0043.mov", 3140000000, local, 0.01},
        {"day2/cam_b_0041.mov", 2600000000, synced, 0.01},
        {"day2/cam_b_0042.mov", 2310000000, local, 0.01},
        {"day2/cam_b_0043.mov", 2870000000, local, 0.01},
        {"audio/boom_take_11.wav", 398000000, synced, 0.02},
        {"audio/boom_take_12.wav", 412000000, local, 0.01},
        {"renders/final_v6.mov", 4600000000, evicted, 1.2},
        {"renders/final_v7.mov", 4820000000, local, 0.01},
        {"renders/teaser_15s.mp4", 182000000, synced, 2},
        {"stills/set_0187.dng", 146000000, synced, 1},
        {"stills/set_0188.dng", 148000000, local, 0.01},
        {"LUTs/warm-forest.cube", 1200000, synced, 30},
        {"Timeline.drp", 64000000, local, 0.001, never},
    });
}

// No row is local here. Names may hold spaces, since only slashes split a path. Listed from its
// root, this table gives four directories, with "Old laptops" adding up to 25,000,000,000 bytes.
std::vector<FileRecord> Demo::archiveFiles(Date now) {
    return fileList(now, {
        {"Old laptops/macbook-2018.dmg", 18600000000, evicted, 40},
        {"Old laptops/thinkpad-home.tar.zst", 6400000000, evicted, 40},
        {"Photos/2019 Lisbon/IMG_2041.heic", 3100000, evicted, 38},
        {"Photos/2019 Lisbon/IMG_2042.heic", 2900000, evicted, 38},
        {"Photos/2021 Kyoto/DSC_0117.raf", 48000000, evicted, 38},
        {"Photos/2021 Kyoto/DSC_0118.raf", 47000000, evicted, 38},
        {"Scans/lease-2026.pdf", 3800000, synced, 0.4},
        {"Scans/passport.pdf", 2100000, synced, 0.4},
        {"Taxes/2022/return.pdf", 1400000, evicted, 35},
        {"Taxes/2023/receipts.zip", 412000000, synced, 0.15},
        {"Taxes/2023/return.pdf", 1600000, synced, 0.15},
    });
}

// Builds the past activity, keyed by folder id. Times are offsets from `now`. Ids come from one
// counter across all folders, in table order, so here a lower id is the newer event, while
// Demo::record numbers later events upwards from nextEventID.
std::map<std::string, std::vector<RoomEvent>> Demo::eventHistory(Date now, bool attention) {
    using Kind = RoomEvent::Kind;
    // The meaning of detail depends on the kind: the storage's id for an upload, the message for a
    // failure, the tool for a cleanup, and empty for fetched or freed files.
    struct EventRow {
        std::int64_t secondsAgo;
        const char* folder;
        Kind kind;
        const char* path;
        const char* detail;
        std::int64_t bytes;
    };
    // Kept apart from the table because it is added only when the demo should show a problem. At
    // 540 seconds it is newer than the archive's other events, the latest of which is 12240
    // seconds old.
    static const EventRow failure{540, "demo-archive", Kind::failed, "Scans/lease-2026.pdf",
                                  "Sign in to OneDrive again: the saved sign-in has expired.", 3800000};
    // Rows must stay ordered from newest to oldest. They are appended as they come, and that gives
    // each folder the newest-first order that Demo::record maintains by inserting at the front.
    static const std::vector<EventRow> rows = {
        {120, "demo-footage", Kind::uploaded, "day2/cam_a_0042.mov", "demo-google-drive", 3200000000},
        {360, "demo-footage", Kind::uploaded, "day2/cam_b_0041.mov", "demo-nas", 2600000000},
        {840, "demo-projects", Kind::fetched, "ledger/fixtures/2024-transactions.csv", "", 780000000},
        {1860, "demo-footage", Kind::uploaded, "audio/boom_take_11.wav", "demo-google-drive", 398000000},
        {2880, "demo-projects", Kind::uploaded, "atlas/src/components/Chart.tsx", "demo-r2", 12000},
        {4200, "demo-projects", Kind::uploaded, "38 small files", "demo-r2", 2100000},
        {7260, "demo-footage", Kind::freed, "day1/cam_b_0002.mov", "", 3100000000},
        {7260, "demo-footage", Kind::freed, "day1/cam_b_0001.mov", "", 2900000000},
        {7320, "demo-footage", Kind::freed, "day1/cam_a_0002.mov", "", 3600000000},
        {12240, "demo-archive", Kind::uploaded, "Taxes/2023/receipts.zip", "demo-onedrive", 412000000},
        {12720, "demo-archive", Kind::failed, "Taxes/2023/receipts.zip", "The service asked to slow down.", 412000000},
        {18000, "demo-projects", Kind::cleaned, "atlas/node_modules", "npm", 1800000000},
        {93600, "demo-projects", Kind::freed, "clients/2023/northwind-pitch.key", "", 1200000000},
        {93660, "demo-projects", Kind::freed, "clients/2024/harbor-brand-guide.pdf", "", 86000000},
        {97200, "demo-footage", Kind::freed, "renders/final_v6.mov", "", 4600000000},
        {104400, "demo-footage", Kind::uploaded, "renders/final_v6.mov", "demo-google-drive", 4600000000},
        {108000, "demo-projects", Kind::fetched, "atlas/assets/brand/wordmark.ai", "", 4200000},
        {111600, "demo-archive", Kind::freed, "Old laptops/macbook-2018.dmg", "", 18600000000},
        {266400, "demo-footage", Kind::uploaded, "day1/cam_a_0001.mov", "demo-nas", 3400000000},
        {270000, "demo-archive", Kind::uploaded, "214 small files", "demo-google-drive", 96000000},
        {273600, "demo-projects", Kind::uploaded, "clients/2025/harbor-site.fig", "demo-nas", 340000000},
    };
    std::map<std::string, std::vector<RoomEvent>> history;
    std::int64_t id = 0;
    // The folder's list is created by its first event, so a folder without events has no key in
    // the result.
    const auto add = [&](const EventRow& row) {
        history[row.folder].push_back(
            {++id, now - std::chrono::seconds(row.secondsAgo), row.kind, row.path, row.detail, row.bytes});
    };
    // The failure goes in first to keep its folder's order. It then takes id 1 and the table's 21
    // rows become 2 to 22; without it they are 1 to 21.
    if (attention) add(failure);
    for (const auto& row : rows) add(row);
    return history;
}

// These five items add up to 144,455 files and 18,252,000,000 bytes, exactly the "build" figure
// for demo-projects in sampleRuleUsages. A change to one item has to be carried over there.
std::vector<CleanupItem> Demo::projectsCleanupItems(Date now) {
    using Kind = CleanupItem::Kind;
    // The one size given fills two fields of the item, and the age in days becomes a time in
    // seconds through secondsBefore.
    const auto item = [&](const char* path, Kind kind, const char* tool, std::int64_t size, std::int64_t files, double days) {
        return CleanupItem{path, kind, tool, "", size, size, files, secondsBefore(now, days), false};
    };
    return {item("Tern/DerivedData", Kind::buildProducts, "Xcode", 9100000000, 48210, 1),
            item("ledger/target", Kind::buildProducts, "Cargo", 6300000000, 21877, 16),
            item("atlas/node_modules", Kind::dependencies, "npm", 1800000000, 61342, 3),
            item("atlas/.next", Kind::buildProducts, "Next.js", 412000000, 3906, 3),
            item("tools/.venv", Kind::dependencies, "Python", 640000000, 9120, 52)};
}

// Fills three independent parts: built-in kinds from a fixed table, the folder's own rules from
// repeating figures, and cleanup rules from the items passed in. For an id missing from the table
// only the kinds stay empty; the other two are still worked out.
RuleUsages Demo::sampleRuleUsages(const std::string& id, const RoomPolicy& policy, const std::vector<CleanupItem>& items) {
    struct Figure {
        std::int64_t files;
        std::int64_t bytes;
    };
    // Keyed by folder id, then by kind. Kinds a folder does not list are absent from the result
    // rather than present with zeros.
    static const std::map<std::string, std::map<std::string, Figure>> kindTable = {
        {"demo-projects",
         {{"system", {412, 3000000}},
          {"temporary", {44, 23000000}},
          {"databases", {16, 314000000}},
          {"metadata", {9160, 104000000}},
          {"build", {144455, 18252000000}},
          {"media", {3210, 9400000000}},
          {"archives", {1120, 15400000000}},
          {"models", {12, 6400000000}},
          {"source", {26540, 2100000000}}}},
        {"demo-footage",
         {{"system", {96, 1000000}},
          {"media", {4820, 1840000000000}},
          {"archives", {31, 12400000000}},
          {"source", {210, 40000000}}}},
        {"demo-archive",
         {{"system", {140, 1000000}},
          {"media", {9800, 14200000000}},
          {"archives", {6310, 17600000000}},
          {"source", {2020, 180000000}}}},
    };
    // Keyed by kind alone, so folders that share a kind show the same sample paths.
    static const std::map<std::string, std::vector<std::string>> samples = {
        {"system", {".DS_Store", "atlas/.DS_Store", "clients/.DS_Store"}},
        {"temporary",
         {"atlas/.~lock.budget.ods#", "ledger/.notes.md.swp", "ledger/data/ledger.sqlite-shm", "ledger/data/ledger.sqlite-wal"}},
        {"databases", {"atlas/.cache/search.db", "ledger/data/blobs.bin", "ledger/data/ledger.sqlite"}},
        {"metadata", {".gitignore", "atlas/.git/index", "atlas/.vscode/settings.json", "ledger/.git/index"}},
        {"build", {"atlas/node_modules/@next/swc-darwin-arm64/next-swc.node", "ledger/target/debug/ledger"}},
        {"media", {"clients/2025/harbor-shoot/IMG_0412.raw", "day2/cam_a_0042.mov", "clients/2025/harbor-site.fig"}},
        {"archives", {"Old laptops/macbook-2018.dmg", "clients/2023/northwind-assets.zip"}},
        {"models", {"atlas/ml/embeddings.npy", "atlas/ml/ranker.onnx", "ledger/data/2024.parquet"}},
        {"source", {"atlas/src/components/Chart.tsx", "ledger/src/main.rs", "notes/README.md"}},
    };

    RuleUsages usages;
    if (const auto folder = kindTable.find(id); folder != kindTable.end()) {
        for (const auto& [kind, figure] : folder->second) {
            RuleUsage usage;
            usage.files = figure.files;
            usage.bytes = figure.bytes;
            // Samples are attached only when the kind has files and a list exists for it;
            // otherwise they stay empty.
            if (figure.files != 0)
                if (const auto some = samples.find(kind); some != samples.end()) usage.samples = some->second;
            usages.kinds[kind] = usage;
        }
    }

    // Both cycles are read with the same index and must keep the same length as the divisor 4. The
    // first rule gets 1204 files and 880,000,000 bytes, the fourth gets none, and the fifth starts
    // over with 1204.
    static constexpr std::int64_t fileCycle[] = {1204, 3, 41, 0};
    static constexpr std::int64_t byteCycle[] = {880000000, 1000000, 6000000, 0};
    for (std::size_t j = 0; j < policy.rules.size(); ++j) {
        RuleUsage usage;
        usage.files = fileCycle[j % 4];
        usage.bytes = byteCycle[j % 4];
        if (usage.files != 0) {
            std::string pattern = policy.rules[j].pattern;
            for (std::size_t at; (at = pattern.find("**/")) != std::string::npos;) pattern.erase(at, 3);
            std::string sample = "clients/2025/";
            for (const char c : pattern) sample += c == '*' ? std::string("brand") : std::string(1, c);
            usage.samples = {sample};
        }
        // An entry is added for every rule, also one without files, so the position in this list
        // matches the position in policy.rules.
        usages.folder.push_back(std::move(usage));
    }

    for (const auto& item : items) {
        // The item's own rule is the fallback key. A built-in rule replaces it when the tool is
        // the same and the item's path ends with the rule's path; the first match wins.
        std::string key = item.rule;
        for (const auto& rule : Cleanup::rules()) {
            // The length test has to come before the comparison: for a path shorter than the
            // rule's, the unsigned subtraction would wrap and compare would throw.
            if (rule.tool == item.tool && item.path.size() >= rule.path.size() &&
                item.path.compare(item.path.size() - rule.path.size(), rule.path.size(), rule.path) == 0) {
                key = rule.id();
                break;
            }
        }
        // Items that share a key are added into one usage, so two folders under the same rule
        // count together.
        usages.cleanup[key].add(item.size, item.path, item.files);
    }
    return usages;
}

} // namespace vornhale
