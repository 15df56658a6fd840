/*
 * Takes zip packs through a full round: members go into a Builder, the finished bytes come out of
 * it, and a Reader opens them and gives the members back. The offset that archive returns ties the
 * steps together: it points at a member's first stored byte and is what entries, inflate and
 * storedMember are asked with. Some tests compare header fields with positions worked out by hand.
 * Others hand packs to unzip and Python, or read archives made by zip and Python, so those
 * commands must be installed.
 */
#include "storage/PackZip.hpp"

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/Files.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using testing::run;
using testing::shellQuote;
using testing::TempDir;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// mktime reads the fields as local time and counts years from 1900 and months from 0, so July 2024
// goes in as 124 and 6. With tm_isdst at -1 it works out itself whether summer time applies.
Clock::time_point localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

// Reads four bytes with the lowest first, as zip headers store numbers. The top byte is made
// unsigned before the shift, because a value such as 0x81a40000 would otherwise reach the sign bit
// of an int. The index at + 3 must lie within the bytes.
std::uint32_t read32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A linear congruential generator: the same size and seed give the same bytes, so a test can call
// it again instead of keeping a copy. It takes the top byte of the state because the low bits of
// such a generator repeat after short cycles.
Bytes pseudoRandom(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

TEST(PackZipTests, ShortContentIsStoredWhenDeflatingDoesNotSaveATenth) {
    const Bytes hello = bytesOf("hello");
    const auto deflated = PackZip::deflate(hello);
    EXPECT_EQ(deflated.method, PackZip::methodStored);
    EXPECT_EQ(deflated.stored, hello);
    EXPECT_EQ(PackZip::crc32(hello), 0x3610a686u);
    // Empty content has nothing to save, so it too is stored, with no bytes at all.
    EXPECT_EQ(PackZip::deflate(Bytes{}), (PackZip::Deflated{PackZip::methodStored, {}}));
    // Random bytes do not shrink: stored unchanged.
    const Bytes noise = pseudoRandom(4096, 7);
    EXPECT_EQ(PackZip::deflate(noise).method, PackZip::methodStored);
}

TEST(PackZipTests, RepetitiveContentIsDeflatedWithinTheBound) {
    const Bytes as(1000, 'a');
    const auto deflated = PackZip::deflate(as);
    EXPECT_EQ(deflated.method, PackZip::methodDeflated);
    // Saving a tenth of 1000 bytes leaves 900, the most that the deflated form may take.
    EXPECT_LE(deflated.stored.size(), 900u);

    PackZip::Builder builder;
    const auto offset = PackZip::archive(builder, "a.txt", as, Clock::now());
    auto reader = PackZip::Reader::open(PackZip::endOfCentralDirectory(builder));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->entries().at(offset).method, PackZip::methodDeflated);
    EXPECT_EQ(reader->inflate(offset, 1000), as);
    // The size asked for has to be that of the content: 1000 gives it back, while 999 gives
    // nothing rather than a shortened result.
    EXPECT_EQ(reader->inflate(offset, 999), std::nullopt);
}

TEST(PackZipTests, OneMemberPackHasTheDocumentedLayout) {
    PackZip::Builder builder;
    const auto offset = PackZip::archive(builder, "a.txt", bytesOf("hello"), Clock::now());
    // The member's bytes start after 30 bytes of fixed local header and 5 bytes of name.
    EXPECT_EQ(offset, 35u);
    const PackZip::Builder before = builder;
    const Bytes archive = PackZip::endOfCentralDirectory(builder);
    // Finishing a pack leaves the builder as it was, so the same builder can be finished more than
    // once, as later tests do.
    EXPECT_EQ(builder, before);

    // The local part takes 30 + 5 + 5 = 40 bytes and the central directory 46 + 5 = 51, so the end
    // record starts at 91. Its 22 bytes bring the whole to 113. The positions below follow from
    // these sums and shift with the length of the name or the content.
    ASSERT_EQ(archive.size(), 113u);
    EXPECT_EQ(read32(archive, 0), 0x04034b50u);
    EXPECT_EQ(read32(archive, 40), 0x02014b50u);
    EXPECT_EQ(read32(archive, 40 + 38), 0x81a40000u); // external attributes: mode 0100644
    EXPECT_EQ(read32(archive, 91), 0x06054b50u);
    EXPECT_EQ(read32(archive, 91 + 12), 51u); // central directory size
    EXPECT_EQ(read32(archive, 91 + 16), 40u); // central directory offset
    // The local header holds the CRC of the content at 14, here the value that crc32 gives for
    // hello.
    EXPECT_EQ(read32(archive, 14), 0x3610a686u);

    auto reader = PackZip::Reader::open(archive);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->entries().size(), 1u);
    EXPECT_EQ(reader->entries().at(35), (PackZip::Reader::Entry{PackZip::methodStored, 5, 5}));
    EXPECT_EQ(reader->inflate(35, 5), bytesOf("hello"));
    EXPECT_EQ(reader->inflate(35, 6), std::nullopt);
    // An offset has to match a member exactly. One byte before it there is no entry, so nothing
    // comes back.
    EXPECT_EQ(reader->inflate(34, 5), std::nullopt);
}

TEST(PackZipTests, EmptyMemberIsStoredWithCrcZero) {
    PackZip::Builder builder;
    const auto offset = PackZip::archive(builder, "empty", Bytes{}, Clock::now());
    const Bytes archive = PackZip::endOfCentralDirectory(builder);
    EXPECT_EQ(read32(archive, 14), 0u);
    auto reader = PackZip::Reader::open(archive);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->entries().at(offset), (PackZip::Reader::Entry{PackZip::methodStored, 0, 0}));
    // Empty content is a result and not a failure: the optional holds zero bytes, unlike the
    // nullopt that a wrong size gives.
    EXPECT_EQ(reader->inflate(offset, 0), Bytes{});
}

TEST(PackZipTests, DosDatesAreLocalAndHeldBetween1980And2107) {
    // The year 1975 is raised to 1980 while month and day stay, so the date is 0 * 512 + 3 * 32 +
    // 2 = 0x0062. The time is 10 * 2048 + 30 * 32 + 7 = 0x53c7: DOS times count in steps of two
    // seconds, so 15 becomes 7.
    EXPECT_EQ(PackZip::dosDateTime(localTime(1975, 3, 2, 10, 30, 15)), (PackZip::DosDateTime{0x53c7, 0x0062}));
    // 2024-07-19 23:59:59: 23*2048 + 59*32 + 29, 44*512 + 7*32 + 19.
    EXPECT_EQ(PackZip::dosDateTime(localTime(2024, 7, 19, 23, 59, 59)),
              (PackZip::DosDateTime{static_cast<std::uint16_t>(23 * 2048 + 59 * 32 + 29),
                                    static_cast<std::uint16_t>(44 * 512 + 7 * 32 + 19)}));
    // The year has seven bits, so the latest is 1980 + 127 = 2107. Month and day are kept here as
    // well.
    EXPECT_EQ(PackZip::dosDateTime(localTime(2200, 12, 31, 0, 0, 0)).date,
              static_cast<std::uint16_t>(127 * 512 + 12 * 32 + 31));
}

TEST(PackZipTests, MalformedArchivesGiveNoReader) {
    PackZip::Builder builder;
    PackZip::archive(builder, "a.txt", bytesOf("hello"), Clock::now());
    const Bytes good = PackZip::endOfCentralDirectory(builder); // end record at 91, central at 40

    Bytes centralPastEnd = good;
    // The pack is 113 bytes long, so a directory starting at 200 lies outside it.
    centralPastEnd[91 + 16] = 200;
    Bytes storedPastEnd = good;
    // This changes the lowest byte of the size from 5 to 255. The member starts at 35 and would
    // then end at 290, beyond the 113 bytes there are.
    storedPastEnd[40 + 20] = 0xff; // stored size in the central header
    Bytes badCentralSignature = good;
    badCentralSignature[40] = 0;
    Bytes badLocalSignature = good;
    badLocalSignature[0] = 0;
    // The length of an archive comment is a 16-bit field, so at most 65535 bytes can follow the
    // end record. With 65536 the record is out of reach although it is intact.
    Bytes endBuriedTooDeep = good;
    endBuriedTooDeep.insert(endBuriedTooDeep.end(), 65536, 0); // more than the longest comment after it

    // An end record takes at least 22 bytes, so the case with 21 is the longest input that is too
    // short to hold one.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"21 bytes", Bytes(good.end() - 21, good.end())},
        {"no end record", Bytes(200, 'x')},
        {"central directory past the end", centralPastEnd},
        {"stored bytes past the end", storedPastEnd},
        {"bad central signature", badCentralSignature},
        {"bad local signature", badLocalSignature},
        {"end record beyond the comment limit", endBuriedTooDeep},
    };
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(PackZip::Reader::open(bytes)) << what;

    // An end record with no entries is a readable, empty pack.
    auto empty = PackZip::Reader::open(PackZip::endOfCentralDirectory(PackZip::Builder{}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries().empty());
}

TEST(PackZipTests, WriterRefusesWhatTheFormatCannotHold) {
    PackZip::Builder builder;
    // The length of a name is a 16-bit field, so 65536 bytes are one too many. The refusal must
    // leave the builder unchanged, or part of the refused member would end up in the pack.
    EXPECT_THROW(PackZip::archive(builder, std::string(65536, 'n'), bytesOf("x"), Clock::now()), PackZipError);
    EXPECT_EQ(builder, PackZip::Builder{});

    const auto when = Clock::now();
    // The end record counts its entries in 16 bits, so 65535 is the limit. The members share one
    // name and have no content, but each has its own local header and thus its own offset, which
    // is why the reader can list them all.
    for (int i = 0; i < 65535; ++i) PackZip::archive(builder, "f", Bytes{}, when);
    const PackZip::Builder full = builder;
    EXPECT_THROW(PackZip::archive(builder, "f", bytesOf("1"), when), PackZipError);
    EXPECT_EQ(builder, full);
    auto reader = PackZip::Reader::open(PackZip::endOfCentralDirectory(builder));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->entries().size(), 65535u);
}

struct Member {
    std::string name;
    Bytes content;
};

// Covers both methods: the runs of z and q are deflated, while hello, the noise and the empty
// member are stored. One name has a folder, a space and letters outside ASCII. The order counts,
// because the Python test compares its listing line by line. The list comes out the same on each
// call, so tests build it again where they need it.
std::vector<Member> sampleMembers() {
    return {
        {"notes/hello.txt", bytesOf("hello")},
        {"notes/repeat.txt", Bytes(20000, 'z')},
        {"Grüße/日本語 ファイル.md", bytesOf(std::string(300, 'q') + "\nend\n")},
        {"noise.bin", pseudoRandom(70000, 3)},
        {"empty", {}},
    };
}

TEST(PackZipTests, AMemberCompressedBeforehandIsArchivedAsItsContentWouldBe) {
    // Both builders get the same time. The headers carry it, so two readings of the clock could
    // make equal members differ.
    const auto when = Clock::now();
    PackZip::Builder fromContent;
    PackZip::Builder fromPrepared;
    for (const auto& m : sampleMembers()) {
        const auto prepared = PackZip::prepare(m.content);
        EXPECT_EQ(prepared.deflated, PackZip::deflate(m.content)) << m.name;
        EXPECT_EQ(prepared.size, m.content.size()) << m.name;
        // The two offsets agree only if the earlier members took up the same room in both
        // builders.
        EXPECT_EQ(PackZip::archive(fromPrepared, m.name, prepared, when),
                  PackZip::archive(fromContent, m.name, m.content, when))
            << m.name;
    }
    EXPECT_EQ(PackZip::endOfCentralDirectory(fromPrepared), PackZip::endOfCentralDirectory(fromContent));
    auto reader = PackZip::Reader::open(PackZip::endOfCentralDirectory(fromPrepared));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->entries().size(), sampleMembers().size());
}

TEST(PackZipTests, ContentWhoseFirstBlockDoesNotCompressIsStoredAsItIs) {
    // The first block decides: noise first keeps the whole as it is, however well the rest
    // would compress; a compressible start is deflated whole.
    Bytes noiseFirst = pseudoRandom(4096, 11);
    // The noise is just 4096 of 70000 bytes, so deflating the whole would save far more than a
    // tenth. It is stored all the same.
    noiseFirst.resize(70000, 'a');
    EXPECT_EQ(PackZip::deflate(noiseFirst), (PackZip::Deflated{PackZip::methodStored, noiseFirst}));
    Bytes textFirst(66000, 'a');
    const Bytes tail = pseudoRandom(4000, 12);
    textFirst.insert(textFirst.end(), tail.begin(), tail.end());
    const auto deflated = PackZip::deflate(textFirst);
    EXPECT_EQ(deflated.method, PackZip::methodDeflated);
    // The 66000 equal bytes shrink to very little and the 4000 bytes of noise keep about their
    // size, which leaves the total well below 10000.
    EXPECT_LT(deflated.stored.size(), 10000u);

    // Prepared from content handed over, a member is what it is from a copy, the stored bytes
    // being that content itself.
    for (const auto& m : sampleMembers()) {
        // The move gives this copy away, so m.content is still whole for the comparison.
        Bytes content = m.content;
        EXPECT_EQ(PackZip::prepare(std::move(content)), PackZip::prepare(m.content)) << m.name;
    }
}

TEST(PackZipTests, AnArchiveWrittenInTwoPiecesReadsAsOneAndShowsItsStoredMembersInPlace) {
    PackZip::Builder builder;
    std::map<std::string, std::uint64_t> offsets;
    for (const auto& m : sampleMembers()) offsets[m.name] = PackZip::archive(builder, m.name, m.content, Clock::now());
    // The local part can be written out first and the directory later. Offsets count from the
    // start of the local part, so the pieces must be joined in this order with nothing before or
    // between them.
    Bytes archive = builder.local;
    const Bytes tail = PackZip::centralDirectory(builder);
    archive.insert(archive.end(), tail.begin(), tail.end());
    EXPECT_EQ(archive, PackZip::endOfCentralDirectory(builder));

    const auto reader = PackZip::Reader::open(archive);
    ASSERT_TRUE(reader);
    for (const auto& m : sampleMembers()) {
        const auto offset = offsets.at(m.name);
        const auto stored = reader->storedMember(offset, m.content.size());
        // Deflating the content again tells which method the builder chose, since the choice
        // depends on the content alone.
        if (PackZip::deflate(m.content).method == PackZip::methodStored) {
            ASSERT_TRUE(stored) << m.name;
            EXPECT_EQ(Bytes(stored->begin(), stored->end()), m.content) << m.name;
        } else {
            EXPECT_FALSE(stored) << m.name; // deflated: only inflating gives it back
            EXPECT_EQ(reader->inflate(offset, m.content.size()), m.content) << m.name;
        }
        // The size must be right here too: for a stored member, one byte too many gives nothing
        // instead of running into the next header.
        EXPECT_FALSE(reader->storedMember(offset, m.content.size() + 1)) << m.name;
    }
}

TEST(PackZipTests, PacksPassUnzipAndExtractAsPlainFiles) {
    TempDir dir;
    PackZip::Builder builder;
    // The seconds are even on purpose of the format's two-second steps: 11 would come back as 10,
    // and the file time checked below would differ from this one.
    const auto when = localTime(2023, 5, 6, 7, 8, 10);
    for (const auto& m : sampleMembers()) PackZip::archive(builder, m.name, m.content, when);
    const auto pack = dir / "x.pack.zip";
    files::writeFileAtomic(pack, PackZip::endOfCentralDirectory(builder));

    // With -t, unzip reads the members and checks their CRCs without writing any files.
    auto tested = run("unzip -t " + shellQuote(pack.string()));
    ASSERT_EQ(tested.exitCode, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;

    const auto out = dir / "out";
    auto extracted = run("cd " + shellQuote(dir.path().string()) + " && mkdir out && cd out && unzip -q ../x.pack.zip");
    ASSERT_EQ(extracted.exitCode, 0) << extracted.output;
    for (const auto& m : sampleMembers()) {
        const auto path = out / fs::path(m.name);
        ASSERT_TRUE(fs::is_regular_file(path)) << m.name;
        EXPECT_EQ(files::readFile(path), m.content) << m.name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type from st_mode and leaves the permission bits.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << m.name;
        EXPECT_EQ(Clock::from_time_t(st.st_mtime), when) << m.name;
    }
}

TEST(PackZipTests, PacksReadInPythonZipfile) {
    TempDir dir;
    PackZip::Builder builder;
    for (const auto& m : sampleMembers()) PackZip::archive(builder, m.name, m.content, localTime(2023, 5, 6, 7, 8, 10));
    const auto pack = dir / "x.pack.zip";
    files::writeFileAtomic(pack, PackZip::endOfCentralDirectory(builder));

    const auto script = dir / "check.py";
    // testzip returns None when the CRCs of all members match. A failed assert ends the script
    // with a nonzero exit code, which the test sees.
    testing::writeText(script, R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename, i.compress_type, oct(i.external_attr >> 16), i.flag_bits, i.date_time, len(z.read(i)))
)");
    auto result = run("python3 " + shellQuote(script.string()) + " " + shellQuote(pack.string()));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The columns are name, method (0 stored, 8 deflated), mode, flags, date and size. The flag
    // value 2048 is bit 11, which marks a name as UTF-8, and it is set for plain ASCII names too.
    // The third member has 300 + 5 = 305 bytes.
    EXPECT_EQ(result.output, "notes/hello.txt 0 0o100644 2048 (2023, 5, 6, 7, 8, 10) 5\n"
                             "notes/repeat.txt 8 0o100644 2048 (2023, 5, 6, 7, 8, 10) 20000\n"
                             "Grüße/日本語 ファイル.md 8 0o100644 2048 (2023, 5, 6, 7, 8, 10) 305\n"
                             "noise.bin 0 0o100644 2048 (2023, 5, 6, 7, 8, 10) 70000\n"
                             "empty 0 0o100644 2048 (2023, 5, 6, 7, 8, 10) 0\n");
}

// Reads every member of a foreign archive through its entries and returns the contents found.
std::multiset<std::string> readAll(const PackZip::Reader& reader, int& absent) {
    // A multiset counts equal contents separately and makes the comparison independent of the
    // order of the entries.
    std::multiset<std::string> found;
    absent = 0;
    for (const auto& [offset, entry] : reader.entries()) {
        // The size comes from the entry itself, so an empty result means that the member cannot be
        // read, not that the wrong size was asked for.
        auto content = reader.inflate(offset, entry.size);
        if (content)
            found.insert(textOf(*content));
        else
            ++absent;
    }
    return found;
}

TEST(PackZipTests, ReadsArchivesWrittenByZip) {
    TempDir dir;
    testing::writeText(dir / "src/a.txt", std::string(5000, 'a'));
    testing::writeText(dir / "src/sub/b.txt", "bee");
    testing::writeText(dir / "src/c.bin", textOf(pseudoRandom(3000, 9)));
    // A member streamed from standard input carries a data descriptor.
    auto made = run("cd " + shellQuote((dir / "src").string()) +
                    " && zip -q -r -5 ../foreign.zip . && printf 'from stdin' | zip -q ../foreign.zip - &&"
                    " printf 'an archive comment' | zip -q -z ../foreign.zip");
    ASSERT_EQ(made.exitCode, 0) << made.output;

    // The archive comment comes after the end record, so the reader has to search backwards for
    // the record instead of expecting it in the last 22 bytes.
    auto reader = PackZip::Reader::open(files::readFile(dir / "foreign.zip"));
    ASSERT_TRUE(reader);
    int absent = 0;
    const auto found = readAll(*reader, absent);
    EXPECT_EQ(absent, 0);
    // Folder entries read as empty members.
    std::multiset<std::string> expected = {std::string(5000, 'a'), "bee", textOf(pseudoRandom(3000, 9)), "from stdin"};
    // None of the files put in is empty, so leaving out empty contents removes just the folder
    // entries.
    std::multiset<std::string> nonEmpty;
    for (const auto& f : found)
        if (!f.empty()) nonEmpty.insert(f);
    EXPECT_EQ(nonEmpty, expected);
}

TEST(PackZipTests, ReadsPythonArchivesWithLongCommentsAndRefusesOtherMethods) {
    TempDir dir;
    const auto script = dir / "make.py";
    // The comment has the greatest length the format allows, which puts the end record as far from
    // the end as it can be.
    testing::writeText(script, R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("stored.txt", "plain words", compress_type=zipfile.ZIP_STORED)
    z.writestr("deflated.txt", "deflate me " * 200, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("bzip2.txt", "bzip2 " * 200, compress_type=zipfile.ZIP_BZIP2)
    z.writestr("lzma.txt", "lzma " * 200, compress_type=zipfile.ZIP_LZMA)
    z.comment = b"c" * 65535
)");
    const auto archive = dir / "python.zip";
    auto made = run("python3 " + shellQuote(script.string()) + " " + shellQuote(archive.string()));
    ASSERT_EQ(made.exitCode, 0) << made.output;

    auto reader = PackZip::Reader::open(files::readFile(archive));
    ASSERT_TRUE(reader);
    // Opening lists all four members. A method that the reader cannot undo shows up later, when
    // that member is inflated.
    ASSERT_EQ(reader->entries().size(), 4u);
    int absent = 0;
    const auto found = readAll(*reader, absent);
    EXPECT_EQ(absent, 2); // bzip2 and LZMA members
    std::string deflateMe;
    for (int i = 0; i < 200; ++i) deflateMe += "deflate me ";
    EXPECT_EQ(found, (std::multiset<std::string>{"plain words", deflateMe}));
}

TEST(PackZipTests, CorruptDeflatedMemberGivesNothing) {
    PackZip::Builder builder;
    const auto offset = PackZip::archive(builder, "a", Bytes(4000, 'a'), Clock::now());
    Bytes archive = PackZip::endOfCentralDirectory(builder);
    auto reader = PackZip::Reader::open(archive);
    ASSERT_TRUE(reader);
    const auto stored = reader->entries().at(offset).stored;
    // Cut the stream short by overwriting its start with a block type that does not exist.
    archive[offset] = 0xff;
    // The headers and the directory are untouched, so the archive still opens and the damage
    // appears on inflating. In a deflate stream the two bits after the lowest give the block type,
    // and 0xff sets both, which is the reserved type.
    auto damaged = PackZip::Reader::open(archive);
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->inflate(offset, 4000), std::nullopt);
    EXPECT_GT(stored, 0u);
}

} // namespace
} // namespace vornhale
