// Random sequences of file operations through a kept folder's mounted volume, each applied to
// a plain directory as well and compared after every step: over present files, and over freed
// files while the engine keeps uploading and freeing beside the sequence. And the cases those
// sequences are about, on freed files: stores through a shared mapping made while a read brings
// the file back, and a file removed while a descriptor on it stays open.
//
// VORNHALE_RANDOM_ROUNDS asks for more rounds, VORNHALE_RANDOM_STEPS for longer ones, and
// VORNHALE_RANDOM_SEED for the one round of that seed (to reproduce a failure).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "fs/RandomOperations.hpp"

namespace vornhale::testing {
namespace {

int fromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// The seeds of a test's rounds: `rounds` of them from `first` on, or the one asked for.
std::vector<std::uint64_t> seeds(std::uint64_t first, int rounds) {
    if (const char* asked = std::getenv("VORNHALE_RANDOM_SEED"); asked && *asked)
        return {std::strtoull(asked, nullptr, 10)};
    std::vector<std::uint64_t> all;
    const int count = std::max(rounds, fromEnvironment("VORNHALE_RANDOM_ROUNDS", rounds));
    for (int i = 0; i < count; ++i) all.push_back(first + static_cast<std::uint64_t>(i));
    return all;
}

// Where two contents first differ, for the report.
std::string firstDifference(const std::string& got, const std::string& wanted) {
    if (got == wanted) return "the same bytes";
    std::size_t at = 0;
    while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
    std::size_t end = at;
    while (end < std::min(got.size(), wanted.size()) && got[end] != wanted[end]) ++end;
    const auto excerpt = [at](const std::string& bytes) {
        std::string hex;
        for (std::size_t i = at; i < std::min(bytes.size(), at + 16); ++i)
            hex += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
        return hex.empty() ? std::string("nothing") : hex;
    };
    return fmt::format("{} bytes against {}, differing from offset {} for {} bytes: {} where {} belongs", got.size(),
                       wanted.size(), at, end - at, excerpt(got), excerpt(wanted));
}

// How two answers differ, for the report.
std::string difference(const OperationAnswer& volume, const OperationAnswer& reference) {
    std::string text = "volume: " + volume.text + ", plain directory: " + reference.text;
    if (volume.bytes != reference.bytes) text += "; the volume's bytes: " + firstDifference(volume.bytes, reference.bytes);
    return text;
}

// Plays the engine's loop beside the sequence: records what the volume reported, lets the quiet
// time pass, uploads what is due and, when freeing, sends the folder a free command for every
// file and carries it out. One turn at a time, from the background or on the sequence's demand.
class EngineTurns {
public:
    EngineTurns(KeptVolume& folder, bool frees) : folder_(folder), frees_(frees) {}
    ~EngineTurns() { stop(); }

    void turn() {
        std::lock_guard guard(lock_);
        folder_.record();
        folder_.leap(600);
        // A file uploaded before waits out a spacing before its next upload; the request spares it.
        folder_.command(RoomCommand::Operation::uploadNow);
        folder_.engine->uploadDue();
        folder_.record();
        if (frees_) folder_.command(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
        ++turns_;
    }
    void startInBackground() {
        background_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                turn();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stop() {
        background_.request_stop();
        if (background_.joinable()) background_.join();
    }
    int turns() const { return turns_; }

private:
    KeptVolume& folder_;
    bool frees_;
    std::mutex lock_;
    std::atomic<int> turns_ = 0;
    std::jthread background_;
};

// One round: a fresh kept folder and a plain directory, the same files in both, and one seeded
// sequence applied to both.
class Round {
public:
    Round(std::uint64_t seed, bool freed) : seed_(seed), freed_(freed), maker_(seed, freed) {}

    void run(int steps) {
        folder_ = std::make_unique<KeptVolume>();
        fs::create_directories(folder_->dir / "plain");
        volume_ = std::make_unique<OperationSide>(folder_->mounted->mountPoint());
        plain_ = std::make_unique<OperationSide>(folder_->dir / "plain");
        for (auto* side : {volume_.get(), plain_.get()}) fs::create_directory(side->root() / "d");
        for (const auto& file : maker_.initialFiles())
            if (!step(file)) return;
        EngineTurns turns(*folder_, freed_);
        if (freed_) {
            turns.turn();
            // The sequence is to start on freed files: every one of them must be freed now.
            for (const auto& name : OperationMaker::names())
                if (name != "d" && fs::exists(folder_->inTree(name))) {
                    ASSERT_TRUE(folder_->engine->isFreed(folder_->ino(name))) << name << folder_->rows();
                }
        }
        turns.startInBackground();
        for (int i = 0; i < steps; ++i) {
            const auto op = maker_.next(*plain_);
            if (op.kind == FileOperation::Kind::settle) {
                done_.push_back(op.text());
                // An open file is never freed: the descriptors go first, on both sides, so
                // that the turn frees what it can.
                volume_->closeAll();
                plain_->closeAll();
                turns.turn();
                continue;
            }
            if (!step(op)) return;
            if (i % 50 == 49 && !wholeTree("the periodic look at the whole tree")) return;
        }
        volume_->closeAll();
        plain_->closeAll();
        if (!wholeTree("the look at the whole tree once every descriptor is closed")) return;
        turns.stop();
        // What the volume said it took must still be there once it is gone: mounted afresh.
        folder_->remount();
        if (!wholeTree("the look at the whole tree through a fresh mount")) return;
        if (freed_) {
            // The sequence met freed files, not only files just brought back.
            EXPECT_GT(freedHits_, steps / 20) << "seed " << seed_ << ": only " << freedHits_
                                               << " operations met a freed file in " << turns.turns() << " turns";
        }
    }

private:
    // Applies one operation to both sides and compares what they answered and what the names
    // and descriptors it touched now show; false (with the failure reported) on a difference.
    bool step(const FileOperation& op) {
        done_.push_back(op.text());
        if (freed_ && touchesFreed(op)) ++freedHits_;
        const auto volume = volume_->apply(op);
        const auto plain = plain_->apply(op);
        if (volume != plain) return mismatch(difference(volume, plain));
        for (const auto& name : touchedNames(op)) {
            const auto shownByVolume = volume_->describe(name);
            const auto shownByPlain = plain_->describe(name);
            if (shownByVolume != shownByPlain) return mismatch(name + " afterwards: " + difference(shownByVolume, shownByPlain));
        }
        if (op.slot >= 0) {
            const auto throughVolume = volume_->describeSlot(op.slot);
            const auto throughPlain = plain_->describeSlot(op.slot);
            if (throughVolume != throughPlain)
                return mismatch(fmt::format("slot {} afterwards: ", op.slot) + difference(throughVolume, throughPlain));
        }
        return true;
    }

    // The names the operation gave, and every name of the file the slot holds open.
    std::vector<std::string> touchedNames(const FileOperation& op) const {
        std::set<std::string> names;
        for (const auto& name : {op.name, op.other})
            if (!name.empty()) names.insert(name);
        if (op.slot >= 0 && plain_->isOpen(op.slot)) {
            struct stat held {};
            if (::fstat(plain_->descriptor(op.slot), &held) == 0)
                for (const auto& name : OperationMaker::names())
                    if (const auto st = plain_->statOf(name); st && st->st_ino == held.st_ino) names.insert(name);
        }
        return {names.begin(), names.end()};
    }

    // Whether the file the operation works on is freed as it starts (the count shows the
    // sequence met freed files; it decides nothing else).
    bool touchesFreed(const FileOperation& op) const {
        struct stat st {};
        if (op.slot >= 0 && volume_->isOpen(op.slot)) {
            if (::fstat(volume_->descriptor(op.slot), &st) != 0) return false;
        } else if (op.name.empty() || ::lstat(folder_->inTree(op.name).c_str(), &st) != 0) {
            return false;
        }
        return S_ISREG(st.st_mode) && folder_->engine->isFreed(st.st_ino);
    }

    bool wholeTree(const std::string& when) {
        const auto names = volume_->names();
        const auto plainNames = plain_->names();
        if (names != plainNames)
            return mismatch(when + ": the names differ: volume " + ::testing::PrintToString(names) +
                            ", plain directory " + ::testing::PrintToString(plainNames));
        for (const auto& name : names) {
            const auto shownByVolume = volume_->describe(name);
            const auto shownByPlain = plain_->describe(name);
            if (shownByVolume != shownByPlain) return mismatch(when + ": " + name + ": " + difference(shownByVolume, shownByPlain));
        }
        return true;
    }

    bool mismatch(const std::string& what) {
        std::ostringstream report;
        report << (freed_ ? "freed" : "present") << " files, seed " << seed_ << ", step " << done_.size() << ": "
               << what << "\nrun again with VORNHALE_RANDOM_SEED=" << seed_
               << " --gtest_filter=RandomOperationsTest.SequencesOver" << (freed_ ? "Freed" : "Present")
               << "*; the operations up to it:\n";
        for (std::size_t i = 0; i < done_.size(); ++i) report << "  " << i + 1 << ". " << done_[i] << "\n";
        if (folder_) report << "the record:\n" << folder_->rows() << "\n";
        ADD_FAILURE() << report.str();
        return false;
    }

    std::uint64_t seed_;
    bool freed_;
    OperationMaker maker_;
    std::unique_ptr<KeptVolume> folder_;
    std::unique_ptr<OperationSide> volume_;
    std::unique_ptr<OperationSide> plain_;
    std::vector<std::string> done_;
    int freedHits_ = 0;
};

class RandomOperationsTest : public ::testing::Test {
protected:
    void SetUp() override { VORNHALE_REQUIRE_FUSE(); }
};

TEST(RandomOperationsMaker, ASeedGivesTheSameOperationsAndAnswersEveryTime) {
    const auto sequence = [](std::uint64_t seed) {
        TempDir dir("vornhale-random-plain");
        OperationSide side(dir.path());
        fs::create_directory(dir / "d");
        OperationMaker maker(seed, true);
        std::vector<std::string> seen;
        for (const auto& file : maker.initialFiles()) seen.push_back(file.text() + " -> " + side.apply(file).text);
        for (int i = 0; i < 300; ++i) {
            const auto op = maker.next(side);
            const auto answer = side.apply(op);
            seen.push_back(op.text() + " -> " + answer.text + " " + std::to_string(std::hash<std::string>{}(answer.bytes)));
        }
        return seen;
    };
    const auto first = sequence(7);
    EXPECT_EQ(first, sequence(7));
    EXPECT_NE(first, sequence(8));
    // The sequence does what it is meant to: every kind of operation, failing calls among them.
    std::set<std::string> kinds;
    int failures = 0;
    for (const auto& line : first) {
        kinds.insert(line.substr(0, line.find(' ')));
        if (line.find(" E") != std::string::npos) ++failures;
    }
    for (const char* kind : {"create", "open", "pread", "pwrite", "ftruncate", "truncate", "fsync", "close", "mmap",
                             "rename", "link", "unlink", "settle:"})
        EXPECT_TRUE(kinds.count(kind)) << kind;
    EXPECT_GT(failures, 0);
}

TEST(RandomOperationsMaker, TheSidesTellADifferingByteSizeOrName) {
    TempDir one("vornhale-random-one"), two("vornhale-random-two");
    for (const auto* dir : {&one, &two}) writeText(*dir / "a", "same content");
    OperationSide left(one.path()), right(two.path());
    EXPECT_EQ(left.describe("a"), right.describe("a"));
    writeText(two / "a", "same contenT");
    EXPECT_NE(left.describe("a"), right.describe("a"));
    writeText(two / "a", "same content!");
    EXPECT_NE(left.describe("a"), right.describe("a"));
    writeText(two / "b", "");
    EXPECT_NE(left.names(), right.names());
    EXPECT_EQ(left.describe("b").text, "lstat ENOENT");
}

TEST_F(RandomOperationsTest, SequencesOverPresentFilesMatchAPlainDirectory) {
    const int steps = fromEnvironment("VORNHALE_RANDOM_STEPS", 300);
    for (const auto seed : seeds(1000, 2)) {
        SCOPED_TRACE(seed);
        Round(seed, false).run(steps);
    }
}

TEST_F(RandomOperationsTest, SequencesOverFreedFilesMatchAPlainDirectoryWhileFreesArrive) {
    const int steps = fromEnvironment("VORNHALE_RANDOM_STEPS", 300);
    for (const auto seed : seeds(2000, 2)) {
        SCOPED_TRACE(seed);
        Round(seed, true).run(steps);
    }
}

class FreedFilesTest : public RandomOperationsTest {
protected:
    void SetUp() override {
        RandomOperationsTest::SetUp();
        if (!IsSkipped()) folder = std::make_unique<KeptVolume>();
    }
    void TearDown() override { folder.reset(); }

    KeptVolume& f() { return *folder; }
    // Uploads what changed and frees every file. Pages the kernel wrote back only at the last
    // unmount reach the record as a change a moment later, so a file may need a second turn.
    void freeAll(const std::vector<std::string>& names) {
        for (int turn = 0; turn < 5; ++turn) {
            f().record();
            f().command(RoomCommand::Operation::uploadNow);
            f().upload();
            f().command(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
            if (std::all_of(names.begin(), names.end(), [&](const auto& n) { return f().engine->isFreed(f().ino(n)); }))
                return;
            f().leap(600);
        }
    }
    void remount() { f().remount(); }

    std::unique_ptr<KeptVolume> folder;
};

TEST_F(FreedFilesTest, StoresThroughASharedMappingLandWhileAReadBringsTheFileBack) {
    constexpr std::size_t size = 9 * 1048576;
    constexpr off_t readAt = 380'421;
    constexpr std::size_t readLength = 1048576;
    constexpr off_t storeAt = 1'813'932;
    constexpr std::size_t storeLength = 4096;
    std::vector<std::string> names, expected;
    for (int i = 0; i < 4; ++i) {
        names.push_back("big" + std::to_string(i) + ".bin");
        expected.push_back(patterned(size, 40 + static_cast<unsigned>(i)));
        writeText(f() / names.back(), expected.back());
    }
    const int rounds = std::max(6, fromEnvironment("VORNHALE_RANDOM_ROUNDS", 6));
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        freeAll(names);
        for (const auto& name : names) ASSERT_TRUE(f().engine->isFreed(f().ino(name))) << name << f().rows();
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            const auto path = f() / names[i];
            const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0) << std::strerror(errno);
            std::string read(readLength, '\0');
            EXPECT_EQ(::pread(reader, read.data(), read.size(), readAt), static_cast<ssize_t>(readLength))
                << std::strerror(errno);
            EXPECT_TRUE(read == expected[i].substr(readAt, readLength));
            ::close(reader);
            // At once, while the read's fetch may still run ahead: a store through a shared
            // mapping, synced with msync by every other file and left to the close by the rest.
            const bool syncs = (round + i) % 2 == 0;
            const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(writer, 0) << std::strerror(errno);
            const std::string stored = patterned(storeLength, 100 * static_cast<unsigned>(round) + static_cast<unsigned>(i));
            EXPECT_EQ(throughMapping(writer, storeAt, storeLength, &stored, syncs).text, "stored");
            EXPECT_EQ(::close(writer), 0) << errorName(errno);
            expected[i].replace(storeAt, storeLength, stored);
        }
        // What the program saw succeed is in the files once the volume is gone.
        remount();
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string content = readText(f() / names[i]);
            EXPECT_TRUE(content == expected[i])
                << names[i] << ": " << firstDifference(content, expected[i]) << " (the store is at " << storeAt << ")";
        }
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(FreedFilesTest, AFreedFileRemovedWhileOpenKeepsServingItsDescriptor) {
    struct Case {
        const char* name;
        std::size_t size;
        bool renamedOver; // another file renamed over it, or its name unlinked
        bool writes;      // the descriptor is opened read-write, written through and cut longer after the removal
        bool recorded;    // the engine recorded the removal before the descriptor is used
    };
    const std::vector<Case> cases{
        {"unlinked.bin", 600'000, false, false, true},
        {"renamed-over.bin", 600'000, true, false, true},
        {"unlinked-big.bin", 5'000'000, false, false, true},
        {"renamed-over-big.bin", 5'000'000, true, false, true},
        {"unlinked-written.bin", 700'000, false, true, true},
        {"renamed-over-written.bin", 5'000'000, true, true, true},
        {"unlinked-unrecorded.bin", 600'000, false, false, false},
        {"renamed-over-unrecorded.bin", 5'000'000, true, true, false},
    };
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        files[cases[i].name] = patterned(cases[i].size, 60 + static_cast<unsigned>(i));
        files[std::string("new-") + cases[i].name] = patterned(3000 + i, 70 + static_cast<unsigned>(i));
    }
    f().makeFreed(files);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = f() / c.name;
        std::string expected = files[c.name];
        const int fd = ::open(path.c_str(), (c.writes ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const auto replacement = f() / (std::string("new-") + c.name);
        if (c.renamedOver)
            ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0) << std::strerror(errno);
        else
            ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
        if (c.recorded) f().record();

        // A part in the middle, then the end, then (after a write) the whole.
        std::string part(4096, '\0');
        const off_t middle = static_cast<off_t>(c.size / 2 + 123);
        EXPECT_EQ(::pread(fd, part.data(), part.size(), middle), 4096) << errorName(errno);
        EXPECT_TRUE(part == expected.substr(static_cast<std::size_t>(middle), 4096))
            << firstDifference(part, expected.substr(static_cast<std::size_t>(middle), 4096));
        if (c.writes) {
            EXPECT_EQ(::pwrite(fd, "WRITTEN", 7, 1000), 7) << errorName(errno);
            expected.replace(1000, 7, "WRITTEN");
            EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(c.size + 5000)), 0) << errorName(errno);
            expected.resize(c.size + 5000, '\0');
        }
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0) << errorName(errno);
        EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
        EXPECT_EQ(st.st_nlink, 0u);
        std::string whole(expected.size(), '\0');
        EXPECT_EQ(::pread(fd, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size())) << errorName(errno);
        EXPECT_TRUE(whole == expected) << firstDifference(whole, expected);
        EXPECT_EQ(::close(fd), 0);

        // The name goes or shows the file renamed over it, as it would on any disk.
        if (c.renamedOver)
            EXPECT_EQ(readText(path), files[std::string("new-") + c.name]);
        else
            EXPECT_FALSE(fs::exists(path));
    }
}

} // namespace
} // namespace vornhale::testing
