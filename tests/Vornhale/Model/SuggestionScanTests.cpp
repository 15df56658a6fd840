// "suggestions.json": the record of the last worth-keeping scan.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "Vornhale/Model/SuggestionScan.hpp"
#include "platform/Files.hpp"
#include "storage/JsonFormatError.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {
namespace {

// The result is dereferenced unchecked, so pass only seconds that a Date can hold.
Date at(double unixSeconds) { return *dateFromUnixSeconds(unixSeconds); }

SuggestionScan sample() {
    SuggestionScan scan;
    scan.root = "/home/me";
    // These bytes encode to "AAEC+v8=": 0, 1, 2 give "AAEC", and 250, 255 give "+v8=". That pins
    // both the "+" of the standard alphabet and the padding.
    scan.rootBookmark = Bytes{0, 1, 2, 250, 255};
    // The values are positional: path, bytes, unusedBytes, files, lastChanged. The second entry's
    // date ends in half a second, so the round trip also covers fractions.
    scan.suggestions = {{"/home/me/Movies", 9000000000, 8000000000, 120, at(1700000000)},
                        {"/home/me/Old projects", 700000000, 600000000, 5000, at(1600000000.5)}};
    // 978307200 is the Unix time of 2001-01-01 UTC, so the file must hold just 1.25 here.
    scan.scannedAt = at(978307200 + 1.25);
    scan.complete = true;
    scan.dismissed = {"/home/me/Downloads"};
    return scan;
}

TEST(SuggestionScanFile, ARecordReadsBackAsWrittenWithDatesSince2001) {
    const SuggestionScan scan = sample();
    const nlohmann::json written = nlohmann::json::parse(scan.encode());
    EXPECT_DOUBLE_EQ(written["scannedAt"].get<double>(), 1.25);
    EXPECT_EQ(written["rootBookmark"], "AAEC+v8=");
    EXPECT_DOUBLE_EQ(written["suggestions"][0]["lastChanged"].get<double>(), 1700000000.0 - 978307200);
    EXPECT_EQ(written["suggestions"][1]["unusedBytes"], 600000000);
    EXPECT_EQ(SuggestionScan::decode(scan.encode()), scan);

    // An unset bookmark drops its key altogether, while emptied lists must still be written,
    // because decoding refuses a record without "suggestions" or "dismissed".
    SuggestionScan bare = scan;
    bare.rootBookmark.reset();
    bare.suggestions.clear();
    bare.dismissed.clear();
    EXPECT_FALSE(nlohmann::json::parse(bare.encode()).contains("rootBookmark"));
    EXPECT_EQ(SuggestionScan::decode(bare.encode()), bare);
}

TEST(SuggestionScanFile, AnExtraKeyReadsAndAMissingOrMistypedOneDoesNot) {
    nlohmann::json extra = nlohmann::json::parse(sample().encode());
    // Unknown keys are tolerated at both levels, in the record and in a single suggestion, and
    // leave no trace in the decoded value.
    extra["later"] = {{"x", 1}};
    extra["suggestions"][0]["rank"] = 3;
    EXPECT_EQ(SuggestionScan::decode(extra.dump()), sample());

    // "rootBookmark" is not in this list because it is the optional key.
    for (const char* key : {"root", "suggestions", "scannedAt", "complete", "dismissed"}) {
        nlohmann::json missing = nlohmann::json::parse(sample().encode());
        missing.erase(key);
        EXPECT_THROW(SuggestionScan::decode(missing.dump()), JsonFormatError) << key;
    }
    for (const char* key : {"path", "bytes", "unusedBytes", "files", "lastChanged"}) {
        nlohmann::json missing = nlohmann::json::parse(sample().encode());
        // Erasing from the second suggestion shows that the check goes past the first element of
        // the array.
        missing["suggestions"][1].erase(key);
        EXPECT_THROW(SuggestionScan::decode(missing.dump()), JsonFormatError) << key;
    }
    struct Case {
        const char* what;
        nlohmann::json::json_pointer pointer;
        nlohmann::json value;
    };
    // Each value is valid JSON that parses, so the refusal has to come from decoding. For example,
    // 1.5 bytes must be refused, not cut to 1, and 1e300 is a proper number but out of a Date's
    // range.
    for (const Case& c : {Case{"complete as text", nlohmann::json::json_pointer("/complete"), "yes"},
                          Case{"bytes as a fraction", nlohmann::json::json_pointer("/suggestions/0/bytes"), 1.5},
                          Case{"a date as text", nlohmann::json::json_pointer("/scannedAt"), "2024-01-01"},
                          Case{"a date no Date holds", nlohmann::json::json_pointer("/scannedAt"), 1e300},
                          Case{"a bookmark not in Base64", nlohmann::json::json_pointer("/rootBookmark"), "no!"},
                          Case{"a dismissed path as a number", nlohmann::json::json_pointer("/dismissed/0"), 4},
                          Case{"suggestions as an object", nlohmann::json::json_pointer("/suggestions"),
                               nlohmann::json::object()}}) {
        nlohmann::json wrong = nlohmann::json::parse(sample().encode());
        // Every pointer names a value sample() fills in, so this replaces one value and leaves the
        // rest of the record good.
        wrong[c.pointer] = c.value;
        EXPECT_THROW(SuggestionScan::decode(wrong.dump()), JsonFormatError) << c.what;
    }
    // Well-formed JSON of the wrong shape gives JsonFormatError, but text cut short gives the
    // parser's own exception, so a caller of decode has to expect both.
    EXPECT_THROW(SuggestionScan::decode("[1, 2]"), JsonFormatError);
    EXPECT_THROW(SuggestionScan::decode("{\"root\":"), nlohmann::json::exception);
}

TEST(SuggestionScanFile, TheFileIsWrittenWholeAndAnUnusableOneReadsAsNone) {
    TempDir dir;
    const fs::path file = dir / "suggestions.json";
    EXPECT_FALSE(SuggestionScan::read(file));
    sample().write(file);
    EXPECT_EQ(SuggestionScan::read(file), sample());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary was left beside the file";
    // The two bad contents fail at different stages, this one on missing keys and the next in the
    // parser; read turns both into an empty result, as for an absent file.
    writeText(file, "{\"root\": \"/home/me\"}");
    EXPECT_FALSE(SuggestionScan::read(file));
    writeText(file, "not json");
    EXPECT_FALSE(SuggestionScan::read(file));
}

TEST(SuggestionScanFile, SuggestionsAreEqualAndHashAlikeOnlyWhenAllFiveFieldsAre) {
    const FolderSuggestion a{"/x", 1, 2, 3, at(4)};
    std::hash<FolderSuggestion> hash;
    EXPECT_EQ(hash(a), hash(FolderSuggestion{a}));
    // Each variant changes one field of a, so a field left out of the comparison or the hash fails
    // here. Unequal hashes are more than std::hash promises in general; a new hash function must
    // still keep these five values apart from a.
    for (FolderSuggestion b : {FolderSuggestion{"/y", 1, 2, 3, at(4)}, FolderSuggestion{"/x", 9, 2, 3, at(4)},
                               FolderSuggestion{"/x", 1, 9, 3, at(4)}, FolderSuggestion{"/x", 1, 2, 9, at(4)},
                               FolderSuggestion{"/x", 1, 2, 3, at(9)}}) {
        EXPECT_NE(a, b);
        EXPECT_NE(hash(a), hash(b)) << b.path;
    }
}

} // namespace
} // namespace vornhale::testing
