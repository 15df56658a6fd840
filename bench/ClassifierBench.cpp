// Classifier and policy throughput over a realistic set of paths: a listing of /usr made at
// start, repeated up to about a million paths. Prints figures; never passes or fails.
#include "core/config/Classifier.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/config/RoomPolicy.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using namespace vornhale;

namespace {

// Caps both the directory walk and the repeated set, so the timed loops over the paths see exactly
// this many.
constexpr std::size_t target = 1000000;

// Gives the paths of non-directories relative to `root`, which must have no trailing slash: the
// cut drops the root's length plus one. For "/usr", "/usr/bin/ls" loses 5 characters and becomes
// "bin/ls".
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> paths;
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    // A root that cannot be opened gives an empty list, and an error while advancing ends the walk
    // with the paths gathered so far.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error)) continue;
        // The iterator's path begins with the root and a slash.
        paths.push_back(it->path().native().substr(root.native().size() + 1));
        if (paths.size() >= target) break;
    }
    return paths;
}

template <typename F> double seconds(F&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, std::size_t count, double elapsed) {
    std::printf("%-44s %10zu in %7.3f s  %12.0f per second\n", what, count, elapsed, count / elapsed);
}

} // namespace

int main() {
    std::vector<std::string> unique;
    double listed = seconds([&] { unique = listing("/usr"); });
    // An empty listing must stop here, since the filling loop below would add nothing and never
    // end.
    if (unique.empty()) {
        std::printf("no paths under /usr\n");
        return 0;
    }
    std::vector<std::string> paths;
    paths.reserve(target);
    while (paths.size() < target)
        for (const std::string& p : unique) {
            // Cuts the last pass short: 300,000 unique paths give three whole passes and the first
            // 100,000 of a fourth.
            if (paths.size() == target) break;
            paths.push_back(p);
        }
    std::printf("listed %zu files of /usr in %.3f s (%.0f per second, the directory walk's own pace); "
                "using %zu paths\n",
                unique.size(), listed, unique.size() / listed, paths.size());

    // Sums the extension lengths and is printed at the end, so the compiler cannot drop the
    // building of the facts as unused work.
    std::size_t sink = 0;
    report("path facts built", paths.size(), seconds([&] {
               for (const std::string& p : paths) sink += PathFacts(p, 4096).ext.size();
           }));

    // Indexed by a class's raw value, so the raw values must run from 0 to below the number of
    // classes.
    std::array<std::size_t, allFileClasses.size()> counts{};
    double classifying = seconds([&] {
        for (const std::string& p : paths) ++counts[static_cast<std::size_t>(rawValue(Classifier::classify(p, 4096)))];
    });
    report("paths classified", paths.size(), classifying);
    // A ratio of two rates: 2,000,000 paths classified per second against 200,000 files listed per
    // second prints 10.0.
    std::printf("  classifying runs at %.1f times the pace of walking the directories\n",
                (paths.size() / classifying) / (unique.size() / listed));
    std::printf("  kinds:");
    for (FileClass kind : allFileClasses)
        std::printf(" %s %zu", std::string(toString(kind)).c_str(), counts[static_cast<std::size_t>(rawValue(kind))]);
    std::printf("\n");

    RoomPolicy policy = RoomPolicy::fromJson(nlohmann::json::parse(R"({
        "rules": [
            {"pattern": "**/.env", "uploads": false, "frees": false},
            {"pattern": "*.psd", "uploads": true, "frees": false},
            {"pattern": "private/**", "uploads": false, "frees": false},
            {"pattern": "docs/*.md", "uploads": true, "frees": true},
            {"pattern": "/share/doc", "uploads": true, "frees": false}
        ],
        "kindChoices": {"media": {"uploads": true, "frees": false}},
        "cleansUp": true})"));
    PolicyEvaluator evaluator(policy, 524288);

    std::size_t governed = 0;
    report("paths tried against 5 folder rules", paths.size(), seconds([&] {
               for (const std::string& p : paths) governed += evaluator.hasOwnRule(p) ? 1 : 0;
           }));
    std::printf("  governed by a folder rule: %zu\n", governed);

    // Built outside the timed calls, so the figures below cover the decisions alone.
    std::vector<FileFacts> facts;
    facts.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        FileFacts f;
        f.path = paths[i];
        // Spreads the sizes below 64 MiB: index 1 gives 7,919 bytes, and index 8,475 is the first
        // to wrap, to 4,661.
        f.size = static_cast<std::int64_t>((i * 7919) % (64u << 20));
        f.fileClass = Classifier::classify(f.path, f.size);
        f.changed = 1700000000 - static_cast<std::int64_t>(i % 5000);
        f.used = f.changed;
        // Every third file was last uploaded ten minutes before its change; the others keep the
        // field's default.
        if (i % 3 == 0) f.lastUpload = f.changed - 600;
        f.behind = f.changed;
        facts.push_back(std::move(f));
    }
    // Fixed at the newest change time above rather than read from the clock, so the ages are the
    // same in every run.
    const std::int64_t now = 1700000000;
    std::size_t uploading = 0;
    report("upload decisions", facts.size(), seconds([&] {
               for (const FileFacts& f : facts) uploading += dueTime(evaluator.upload(f, now)) <= now ? 1 : 0;
           }));
    std::size_t freeable = 0;
    report("automatic freeing decisions", facts.size(), seconds([&] {
               // Asks as of 30 days later, when every file's last change and use lie at least that
               // far back.
               for (const FileFacts& f : facts) freeable += evaluator.mayFree(f, now + 30 * 86400) ? 1 : 0;
           }));
    std::printf("  uploading now: %zu, freeable in 30 days: %zu (checksum %zu)\n", uploading, freeable, sink);
    return 0;
}
