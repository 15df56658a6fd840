// rule and clean over a folder's real state database, and a rule the running engine follows.
#include "CommandLineProcess.hpp"

#include <chrono>

#include "core/config/RoomLayout.hpp"
#include "core/record/RoomStore.hpp"
#include "platform/MountInfo.hpp"
#include "support/ManualClock.hpp"
#include "core/config/FileLock.hpp"

namespace vornhale::testing {
namespace {

std::int64_t secondsAgo(std::int64_t seconds) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() -
           seconds;
}

class RuleCommand : public CommandLineProcess {
protected:
    void SetUp() override {
        CommandLineProcess::SetUp();
        AppConfig config;
        config.providers.push_back(folderStorage("disk-1", "Disk", dir / "storage"));
        config.rooms.emplace_back("room-1", "My Work", MountKind::fskit, (home / "Work").string(),
                                  std::vector<std::string>{"disk-1"});
        writeConfig(config);
        fs::create_directories(container / "Rooms" / "room-1");
    }

    RoomLayout layout() const { return RoomLayout(container / "Rooms" / "room-1"); }
    RoomConfig folder() const { return *readConfig().room("room-1"); }
    void changePolicy(const std::function<void(RoomPolicy&)>& change) {
        AppConfig config = readConfig();
        change(config.rooms[0].policy);
        writeConfig(config);
    }

    void addFile(std::uint64_t id, const std::string& path, std::int64_t size, FileClass kind, std::int64_t used) {
        RoomStore store(layout().database(), false);
        FileRecord record;
        record.id = id;
        record.path = path;
        record.size = size;
        record.fileClass = kind;
        record.used = used;
        record.changed = used;
        store.save(record);
    }

    void addProject() {
        addFile(1, "web/package.json", 700, FileClass::repoMeta, secondsAgo(100 * 86400));
        addFile(2, "web/node_modules/left-pad/index.js", 4'000, FileClass::build, secondsAgo(100 * 86400));
        addFile(3, "web/node_modules/left-pad/package.json", 300, FileClass::build, secondsAgo(100 * 86400));
        addFile(4, "photo.jpg", 2'500'000, FileClass::media, secondsAgo(86400));
    }

    std::string configBytes() const { return readText(container / "config.json"); }
};

TEST_F(RuleCommand, ListingShowsTheRulesThatDecideSomethingAndHidesTheRest) {
    addProject();
    changePolicy([](RoomPolicy& policy) { policy.rules.emplace_back("*.psd", true, false); });
    Ran ran = run({"rule", "list", "My Work"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "Files in My Work go by the first rule that matches them.\n"
                       "\n"
                       "UPLOADS  FREES  FILES       SIZE  RULE\n"
                       "yes      no         \u2013          \u2013  1. *.psd\n"
                       "yes      no         1  700 bytes  metadata: Metadata and manifests\n"
                       "yes      yes        2       4 KB  build: Dependencies and build products\n"
                       "yes      yes        1     2.5 MB  media: Photos, video and audio\n"
                       "\n"
                       "7 more of Vornhale's rules match nothing here: --all lists them.\n"
                       "\n"
                       "Cleanup is off. What it would delete: vornhale clean \"My Work\"\n");
}

TEST_F(RuleCommand, ListingWithAllAndWithCleanupOn) {
    addProject();
    changePolicy([](RoomPolicy& policy) {
        policy.cleansUp = true;
        policy.disabledRules.insert("cleanup:Cargo:target");
        policy.setChoice(KindChoice(false, false), *std::find_if(Classifier::rules().begin(), Classifier::rules().end(),
                                                                   [](const KindRule& r) { return r.id == "media"; }));
    });
    Ran ran = run({"rule", "list", "My Work"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("no       deletes      2       4 KB  cleanup:npm:node_modules\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("-        -            \u2013          \u2013  cleanup:Cargo:target  (off)\n"), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("no       no           1     2.5 MB  media: Photos, video and audio  (changed; Vornhale's: "
                           "uploaded, and freed when unused)\n"),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("Cleanup is off"), std::string::npos);
    EXPECT_EQ(ran.out.find("cleanup:Maven:target"), std::string::npos);

    changePolicy([](RoomPolicy& policy) { policy.cleansUp = false; });
    ran = run({"rule", "list", "My Work", "--all"});
    EXPECT_NE(ran.out.find("cleanup:Maven:target\n"), std::string::npos);
    EXPECT_NE(ran.out.find("system: System files  (cannot be changed)\n"), std::string::npos);
    EXPECT_EQ(ran.out.find("more of Vornhale's rules"), std::string::npos);
    EXPECT_NE(ran.out.find("\nCleanup is off, so its rules do nothing. What it would delete: vornhale clean \"My Work\"\n"),
              std::string::npos);
}

TEST_F(RuleCommand, ListingWithoutADatabaseShowsUnknownCounts) {
    const Ran ran = run({"rule", "list", "My Work"});
    EXPECT_EQ(ran.code, 0);
    // Every kind row shows, none dimmed, with "?" for both counts.
    EXPECT_NE(ran.out.find("yes      yes        ?     ?  source: Source code and text\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("no       no         ?     ?  system: System files  (cannot be changed)\n"), std::string::npos);
    EXPECT_EQ(ran.out.find("more of Vornhale's rules"), std::string::npos);
}

TEST_F(RuleCommand, AddingSettingResettingAndRemoving) {
    Ran ran = run({"rule", "add", "My Work", "  *.psd\t"});
    EXPECT_EQ(ran.out, "*.psd: uploaded, and always on this computer.\n");
    ran = run({"rule", "add", "My Work", "*.psd"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "vornhale: My Work has a rule *.psd already. Change it with: vornhale rule set\n");
    ran = run({"rule", "add", "My Work", "cache/**", "upload=off"});
    EXPECT_EQ(ran.out, "cache/**: never uploaded, so always on this computer.\n");
    ran = run({"rule", "add", "My Work", "*.raw", "free=on", "position=1"});
    EXPECT_EQ(ran.out, "*.raw: uploaded, and freed when unused.\n");
    RoomPolicy policy = folder().policy;
    ASSERT_EQ(policy.rules.size(), 3u);
    EXPECT_EQ(policy.rules[0], FolderRule("*.raw", true, true));
    EXPECT_EQ(policy.rules[1], FolderRule("*.psd", true, false));
    EXPECT_EQ(policy.rules[2], FolderRule("cache/**", false, false));

    // Upload turned on for a rule that did not upload frees nothing yet.
    ran = run({"rule", "set", "My Work", "cache/**", "upload=on", "position=1"});
    EXPECT_EQ(ran.out, "1. cache/**: uploaded, and always on this computer.\n");
    ran = run({"rule", "set", "My Work", "*.psd", "pattern= *.PSD ", "free=on"});
    EXPECT_EQ(ran.out, "3. *.PSD: uploaded, and freed when unused.\n");
    ran = run({"rule", "set", "My Work", "*.PSD", "free=on"});
    EXPECT_EQ(ran.out, "Nothing changed.\n");

    ran = run({"rule", "set", "My Work", "kind:databases", "free=on"});
    EXPECT_EQ(ran.out, "databases: uploaded, and freed when unused.\n");
    ran = run({"rule", "set", "My Work", "media", "upload=off"});
    EXPECT_EQ(ran.out, "media: never uploaded, so always on this computer.\n");
    // Upload on again: the class's own frees.
    ran = run({"rule", "set", "My Work", "media", "upload=on"});
    EXPECT_EQ(ran.out, "media: uploaded, and freed when unused.\n");
    EXPECT_EQ(folder().policy.kindChoices.count("media"), 0u);
    ran = run({"rule", "reset", "My Work", "media"});
    EXPECT_EQ(ran.out, "Nothing changed.\n");
    ran = run({"rule", "reset", "My Work", "databases"});
    EXPECT_EQ(ran.out, "databases, as Vornhale has it: uploaded, and always on this computer.\n");

    ran = run({"rule", "set", "My Work", "node_modules", "use=off"});
    EXPECT_EQ(ran.out, "cleanup:npm:node_modules is off; cleanup itself is off.\n");
    EXPECT_EQ(folder().policy.disabledRules, std::set<std::string>{"cleanup:npm:node_modules"});
    ran = run({"rule", "reset", "My Work", "cleanup:npm:node_modules"});
    EXPECT_EQ(ran.out, "cleanup:npm:node_modules is on; cleanup itself is off.\n");

    ran = run({"rule", "rm", "My Work", "*.raw"});
    EXPECT_EQ(ran.out, "Removed *.raw.\n");
    EXPECT_EQ(folder().policy.rules.size(), 2u);
}

TEST_F(RuleCommand, RefusalsChangeNothing) {
    changePolicy([](RoomPolicy& policy) {
        policy.rules.emplace_back("*.psd", true, false);
        policy.rules.emplace_back("*.raw", true, true);
    });
    const std::string addUsage = "Usage: vornhale rule add <folder> <pattern> [upload=on|off] [free=on|off] [position=n]";
    const std::string setUsage = "Usage: vornhale rule set <folder> <rule> key=value\u2026  (upload free; a pattern's "
                                 "also pattern position; cleanup's: use)";
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, 64, "Usage: vornhale rule [list|add|set|reset|rm] <folder> \u2026  (see: vornhale help)"},
        {{"show", "My Work"}, 64, "Usage: vornhale rule [list|add|set|reset|rm] <folder> \u2026  (see: vornhale help)"},
        {{"list", "My Work", "x"}, 64, "Usage: vornhale rule list <folder> [--all]"},
        {{"add", "My Work", "*.a", "*.b"}, 64,
         "One pattern at a time, in quotes so that the shell leaves it alone: vornhale rule add <folder> \"*.psd\" "
         "[upload=on|off] [free=on|off] [position=n]"},
        {{"add", "My Work"}, 64, addUsage},
        {{"add", "My Work", "*.a", "colour=red"}, 64, "A new rule has no setting colour; it has: upload free position"},
        {{"add", "My Work", "*.a", "upload=off", "free=on"}, 64,
         "What is never uploaded is never freed either: it is the only copy."},
        {{"add", "My Work", "   "}, 64, "A rule needs a pattern, such as \"*.psd\"."},
        {{"add", "My Work", "*.a", "position=0"}, 64, "position is a number from 1 to 3."},
        {{"add", "My Work", "*.a", "position=4"}, 64, "position is a number from 1 to 3."},
        {{"add", "My Work", "*.a", "position=two"}, 64, "position is a number from 1 to 3."},
        {{"add", "My Work", "*.a", "upload=maybe"}, 64, "upload is on or off, not maybe."},
        {{"set", "My Work", "*.psd"}, 64, setUsage},
        {{"set", "My Work", "*.psd", "x", "free=on"}, 64, setUsage},
        {{"set", "My Work", "*.psd", "position=3"}, 64, "position is a number from 1 to 2."},
        {{"set", "My Work", "*.psd", "pattern=*.raw"}, 1,
         "My Work has a rule *.raw already. Change it with: vornhale rule set"},
        {{"set", "My Work", "*.psd", "use=on"}, 64,
         "A rule of the folder's own has no setting use; it has: upload free pattern position"},
        {{"set", "My Work", "*.psd", "upload=off", "free=on"}, 64,
         "What is never uploaded is never freed either: it is the only copy."},
        {{"set", "My Work", "media", "pattern=x"}, 64, "One of Vornhale's kinds has no setting pattern; it has: upload free"},
        {{"set", "My Work", "system", "colour=red"}, 1,
         "Vornhale always handles system files so: the systems that make them use them. A rule of the folder's own can "
         "still decide for some."},
        {{"set", "My Work", "node_modules", "upload=on"}, 64, "A cleanup rule has no setting upload; it has: use"},
        {{"set", "My Work", "target", "use=off"}, 1,
         "target is several rules: \"cleanup:Cargo:target\", \"cleanup:Maven:target\", \"cleanup:sbt:target\"."},
        {{"set", "My Work", "nothing", "use=off"}, 1,
         "My Work has no rule nothing. See: vornhale rule list \"My Work\" --all"},
        {{"set", "My Work"}, 64, setUsage},
        {{"reset", "My Work"}, 64, "Name a rule, as vornhale rule list shows them."},
        {{"reset", "My Work", "*.psd"}, 64, "That rule is the folder's own. Remove it with: vornhale rule rm"},
        {{"reset", "My Work", "a", "b"}, 64, "Usage: vornhale rule reset <folder> <rule>"},
        {{"rm", "My Work", "media"}, 64,
         "Only a folder's own rules can be removed. Vornhale's are changed with: vornhale rule set"},
        {{"rm", "My Work", "cleanup:npm:node_modules"}, 64,
         "Only a folder's own rules can be removed. Vornhale's are changed with: vornhale rule set"},
        {{"remove", "My Work", "a", "b"}, 64, "Usage: vornhale rule rm <folder> <pattern>"},
    };
    const std::string before = configBytes();
    for (const auto& c : cases) {
        std::vector<std::string> words = {"rule"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const Ran ran = run(words);
        std::string typed;
        for (const auto& word : words) typed += word + " ";
        EXPECT_EQ(ran.code, c.code) << typed;
        EXPECT_EQ(ran.err, "vornhale: " + c.message + "\n") << typed;
        EXPECT_EQ(configBytes(), before) << typed;
    }
    // Each id of a shared path names its own rule.
    for (const std::string id : {"cleanup:Cargo:target", "cleanup:Maven:target", "cleanup:sbt:target"})
        EXPECT_EQ(run({"rule", "set", "My Work", id, "use=off"}).out, id + " is off; cleanup itself is off.\n");
}

TEST_F(RuleCommand, AFolderBeingGivenBackListsButDoesNotChange) {
    AppConfig config = readConfig();
    config.rooms[0].leaving = Leaving{};
    writeConfig(config);
    EXPECT_EQ(run({"rule", "list", "My Work"}).code, 0);
    const std::string refusal =
        "vornhale: Vornhale is stopping keeping My Work; its settings no longer change anything.\n";
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"add", "My Work", "*.a"}, {"set", "My Work", "media", "upload=off"},
          {"reset", "My Work", "media"}, {"rm", "My Work", "*.a"}}) {
        std::vector<std::string> args = {"rule"};
        args.insert(args.end(), words.begin(), words.end());
        const Ran ran = run(args);
        EXPECT_EQ(ran.code, 1) << words[0];
        EXPECT_EQ(ran.err, refusal) << words[0];
    }
    EXPECT_EQ(run({"clean", "My Work", "on"}).err, refusal);
}

TEST_F(RuleCommand, CleanListsCandidatesAndSwitchesCleanup) {
    addProject();
    addFile(5, "fresh/package.json", 10, FileClass::repoMeta, secondsAgo(30));
    addFile(6, "fresh/node_modules/x/index.js", 1'234, FileClass::build, secondsAgo(30));
    Ran ran = run({"clean", "My Work"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    // In the order the folder's record gives them; only the one unused for 100 days is due.
    EXPECT_EQ(ran.out, "SIZE  TOOL  USED       FOLDER\n"
                       "4 KB  npm   3 mo. ago  web/node_modules\n"
                       "  Unused long enough to be deleted as soon as cleanup is on\n"
                       "1 KB  npm   Just now   fresh/node_modules\n"
                       "\n"
                       "2 folders, 6 KB\n"
                       "Cleanup is off.\n");
    const std::string before = readText(container / "config.json");
    ran = run({"clean", "My Work", "on"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("  Unused long enough to be deleted now\n"), std::string::npos);
    EXPECT_EQ(ran.out.substr(ran.out.size() - 15), "Cleanup is on.\n");
    EXPECT_TRUE(folder().policy.cleansUp);
    const std::string on = readText(container / "config.json");
    EXPECT_NE(on, before);
    ran = run({"clean", "My Work", "on"});
    EXPECT_EQ(readText(container / "config.json"), on);
    ran = run({"clean", "My Work", "off"});
    EXPECT_EQ(ran.out, "Cleanup is off.\n");
    EXPECT_FALSE(folder().policy.cleansUp);
    ran = run({"clean", "My Work", "off"});
    EXPECT_EQ(ran.out, "Cleanup is off.\n");

    ran = run({"clean", "My Work", "maybe"});
    EXPECT_EQ(ran.code, 64);
    EXPECT_EQ(ran.err, "vornhale: Cleanup is on or off, not maybe.\n");
    ran = run({"clean", "My Work", "on", "now"});
    EXPECT_EQ(ran.err, "vornhale: Usage: vornhale clean <folder> [on|off]\n");

    changePolicy([](RoomPolicy& policy) { policy.frees = false; });
    const std::string never = readText(container / "config.json");
    ran = run({"clean", "My Work", "on"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err,
              "vornhale: Cleanup works only while unused files are freed, and free-after is never in My Work.\n");
    EXPECT_EQ(readText(container / "config.json"), never);
}

TEST_F(RuleCommand, CleanWithoutCandidates) {
    addFile(1, "photo.jpg", 10, FileClass::media, secondsAgo(10));
    Ran ran = run({"clean", "My Work"});
    EXPECT_EQ(ran.out, "Nothing here matches now.\nCleanup is off.\n");
    ran = run({"clean", "My Work", "on"});
    EXPECT_EQ(ran.out, "Nothing here matches now.\nCleanup is on.\n");
    EXPECT_TRUE(folder().policy.cleansUp);
    addFile(2, "one/package.json", 10, FileClass::repoMeta, secondsAgo(10));
    addFile(3, "one/node_modules/a.js", 10, FileClass::build, secondsAgo(10));
    EXPECT_NE(run({"clean", "My Work"}).out.find("\n1 folder, 10 bytes\nCleanup is on.\n"), std::string::npos);
}

} // namespace
} // namespace vornhale::testing
