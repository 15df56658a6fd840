// The stage's launch as the built Vornhale: --stability writes only the report's pictures, the
// report and the verdict into a folder under the real home, leaving other files there alone,
// and a folder that is a regular file ends the run at once with one line and nothing written.
#include "Vornhale/CommandLine/CommandLineProcess.hpp"

#include <set>

namespace vornhale::testing {
namespace {

const std::string verdict =
    "Passed: detail navigation, inline folder expansion and collapse, visible measurements, fixed controls, "
    "file viewport, and scroll restoration at the minimum window size.\n";

class StageRun : public CommandLineProcess {
protected:
    Ran stage(const std::vector<std::string>& arguments) {
        // The toolkit's runtime folder, which it would otherwise warn about on standard error.
        const fs::path runtime = dir / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        return run(arguments, {.env = {{"QT_QPA_PLATFORM", "offscreen"},
                                       {"LANG", "en_US.UTF-8"},
                                       {"XDG_RUNTIME_DIR", runtime.string()}},
                               .program = VORNHALE_APP,
                               .limit = std::chrono::seconds(600)});
    }
    std::set<std::string> filesIn(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(StageRun, StabilityWritesOnlyItsFilesUnderTheRealHomeAndLeavesOthersAlone) {
    const fs::path folder = home / "shots" / "out";
    fs::create_directories(folder);
    writeText(folder / "notes.txt", "kept");
    writeText(folder / "stability.txt", "an earlier report");

    const Ran ran = stage({"--stability", "~/shots/out"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");

    std::set<std::string> wanted{"notes.txt", "stability.txt", "workspace-check.txt"};
    for (const char* surface : {"folders", "folder-page", "storage", "storage-page", "activity", "panel"})
        for (const char* step : {"busy", "later", "quiet"})
            wanted.insert(std::string("stability-") + surface + "-" + step + ".png");
    EXPECT_EQ(filesIn(folder), wanted);
    EXPECT_EQ(readText(folder / "notes.txt"), "kept");
    const std::string report = readText(folder / "stability.txt");
    EXPECT_TRUE(report.starts_with("Stability of the interface while its data changes\n")) << report;
    EXPECT_EQ(readText(folder / "workspace-check.txt"), verdict);
    // The report, an empty line, the verdict and an empty line.
    EXPECT_EQ(ran.out, report + "\n" + verdict + "\n");
    EXPECT_FALSE(fs::exists(dir / "~")) << "the tilde is the home folder, not a folder of its own";
    EXPECT_TRUE(fs::is_empty(container / "Rooms"));
    EXPECT_EQ(filesIn(container), std::set<std::string>{"Rooms"}) << "the stage starts no model";
}

TEST_F(StageRun, AFolderThatIsARegularFileEndsTheRunWithOneLineAndNothingWritten) {
    const fs::path file = home / "plain";
    writeText(file, "not a folder");
    for (const char* mode : {"--stability", "--snapshot"}) {
        const Ran ran = stage({mode, file.string()});
        EXPECT_EQ(ran.code, 1) << mode;
        EXPECT_EQ(ran.out, "") << mode;
        EXPECT_EQ(ran.err, "vornhale: mkdir " + file.string() + ": Not a directory\n") << mode;
        EXPECT_EQ(readText(file), "not a folder");
        EXPECT_EQ(filesIn(home), std::set<std::string>{"plain"});
    }
}

} // namespace
} // namespace vornhale::testing
