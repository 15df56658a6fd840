#pragma once

// The contract every StorageProvider keeps, run against each storage kind.
//
// Included by one test source of each storage library, which instantiates the suite over
// its own storagesUnderTest(): for each storage a factory that makes a fresh, connected
// provider with scratch room for local files, and the gaps it declares. A declared gap shows in the run as a skip that names it; nothing
// is left out silently. Capabilities are read as data.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Files.hpp"
#include "storage/StorageProvider.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What a storage under test may declare it cannot do.
enum class Gap {
    cancellation,        // operations run to their end whatever the stop token says
    refusesUnusableKeys, // keys that are not relative paths are stored as they are
    emptyFolderRemoval,  // removeFolderIfEmpty is the interface's default
    folderDeletion,      // deleteFolder is the interface's default: it answers false and removes nothing
    withoutFolders,      // folders are only key prefixes: removeFolderIfEmpty answers true without looking
    peerNameLength,      // the peer cannot store names as long as the naming allows
    peerFirstByteRange,  // the peer answers a range ending at byte 0 with more than asked
    peerRacingUploads,   // the peer can mix two uploads of one key sent at once
    headsCarryRefs,      // head answers the storage's ref of the object, not none
    keyPrefixListing,    // a listing prefix is a key prefix: a folder is listed as "folder/"
    quotaReservedBlocks, // used counts the blocks free to no one, so used + free may fall short of total
};

std::string toString(Gap gap) {
    switch (gap) {
    case Gap::cancellation:
        return "cancellation";
    case Gap::refusesUnusableKeys:
        return "refusesUnusableKeys";
    case Gap::emptyFolderRemoval:
        return "emptyFolderRemoval";
    case Gap::folderDeletion:
        return "folderDeletion";
    case Gap::withoutFolders:
        return "withoutFolders";
    case Gap::peerNameLength:
        return "peerNameLength";
    case Gap::peerFirstByteRange:
        return "peerFirstByteRange";
    case Gap::peerRacingUploads:
        return "peerRacingUploads";
    case Gap::headsCarryRefs:
        return "headsCarryRefs";
    case Gap::keyPrefixListing:
        return "keyPrefixListing";
    case Gap::quotaReservedBlocks:
        return "quotaReservedBlocks";
    }
    return "?";
}

// A connected provider and a local folder for the files it uploads, both
// gone when the harness goes.
struct Harness {
    virtual ~Harness() = default;
    std::shared_ptr<StorageProvider> provider;
    fs::path scratch;
};

struct StorageUnderTest {
    std::string name;
    // Non-empty when the storage cannot run here (a missing peer).
    std::function<std::string()> missingPeer = [] { return std::string(); };
    std::function<std::unique_ptr<Harness>()> make;
    std::map<Gap, std::string> gaps; // the gap and why
};

std::ostream& operator<<(std::ostream& out, const StorageUnderTest& s) { return out << s.name; }

// ---- the suite ---------------------------------------------------------------

Bytes randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::vector<std::string> keysOf(std::vector<RemoteObject> objects) {
    std::vector<std::string> keys;
    for (const auto& o : objects) keys.push_back(o.key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

class StorageConformance : public ::testing::TestWithParam<StorageUnderTest> {
protected:
    void SetUp() override {
        const std::string missing = GetParam().missingPeer();
        VORNHALE_REQUIRE_PEER(missing.empty(), missing);
        harness = GetParam().make();
        storage = harness->provider.get();
    }

    std::optional<std::string> gap(Gap g) const {
        auto found = GetParam().gaps.find(g);
        if (found == GetParam().gaps.end()) return std::nullopt;
        return found->second;
    }

    fs::path localFile(const Bytes& content) {
        const fs::path path = harness->scratch / ("source-" + std::to_string(++files));
        files::writeFileAtomic(path, content);
        return path;
    }

    void put(const std::string& key, const Bytes& content) {
        storage->upload(key, localFile(content), static_cast<std::int64_t>(content.size()), nullptr);
    }

    // A folder's listing as callers ask for it of this storage.
    std::vector<RemoteObject> listFolder(const std::string& folder, std::stop_token stop = {}) {
        return storage->list(folder.empty() || !gap(Gap::keyPrefixListing) ? folder : folder + "/", stop);
    }

    // The head without its ref where the storage declares that its heads carry one, which
    // must then be there.
    std::optional<RemoteObject> headOf(const std::string& key) {
        auto found = storage->head(key, std::nullopt);
        if (found && gap(Gap::headsCarryRefs)) {
            EXPECT_TRUE(found->ref.has_value()) << key;
            found->ref.reset();
        }
        return found;
    }

    std::unique_ptr<Harness> harness;
    StorageProvider* storage = nullptr;
    int files = 0;
};

#define SKIP_FOR_DECLARED_GAP(g)                                                                                       \
    if (auto why = gap(g)) GTEST_SKIP() << "declared gap " << toString(g) << ": " << *why

TEST_P(StorageConformance, CapabilitiesAreSensible) {
    const auto caps = storage->capabilities();
    EXPECT_GE(caps.preferredConcurrency, 1);
    if (caps.maxObjectSize) {
        EXPECT_GT(*caps.maxObjectSize, 0);
    }
    const auto naming = storage->naming();
    EXPECT_GT(naming.maxNameLength, 0);
}

TEST_P(StorageConformance, EmptyObjectRoundTrips) {
    put("empty/nothing", {});
    EXPECT_EQ(headOf("empty/nothing"), (RemoteObject{"empty/nothing", 0, std::nullopt}));
    EXPECT_EQ(storage->download("empty/nothing", std::nullopt), Bytes{});
    EXPECT_EQ(storage->download("empty/nothing", std::nullopt, ByteRange{0, 0}), Bytes{});
}

TEST_P(StorageConformance, LargeObjectRoundTripsWholeAndByRanges) {
    const Bytes content = randomBytes((20 << 20) + 123, 1);
    put("large/object.bin", content);
    EXPECT_EQ(storage->head("large/object.bin", std::nullopt)->size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(storage->download("large/object.bin", std::nullopt), content);
    const std::int64_t at = (9 << 20) - 7, to = (17 << 20) + 5;
    EXPECT_EQ(storage->download("large/object.bin", std::nullopt, ByteRange{at, to}),
              Bytes(content.begin() + at, content.begin() + to));
}

TEST_P(StorageConformance, MissingObjectsAreNotFoundAbsentAndDeletable) {
    put("present/x", bytesOf("x"));
    for (const std::string key : {"present/absent", "nope/deeper/absent"}) {
        SCOPED_TRACE(key);
        try {
            storage->download(key, std::nullopt);
            ADD_FAILURE() << "downloaded a missing object";
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.code(), ProviderError::Code::notFound);
            EXPECT_STREQ(e.what(), "The object was not found.");
        }
        try {
            storage->download(key, std::nullopt, ByteRange{0, 1});
            ADD_FAILURE() << "downloaded a range of a missing object";
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.code(), ProviderError::Code::notFound);
        }
        EXPECT_EQ(storage->head(key, std::nullopt), std::nullopt);
        EXPECT_NO_THROW(storage->deleteObject(key, std::nullopt));
    }
}

TEST_P(StorageConformance, UploadReplacesTheWholeObject) {
    put("over/key", randomBytes(100000, 2));
    const Bytes shorter = bytesOf("short now");
    put("over/key", shorter);
    EXPECT_EQ(storage->download("over/key", std::nullopt), shorter);
    EXPECT_EQ(storage->head("over/key", std::nullopt)->size, 9);
    EXPECT_EQ(keysOf(listFolder("over")), std::vector<std::string>{"over/key"});
}

TEST_P(StorageConformance, RangedReadsReturnExactlyTheRange) {
    const Bytes content = randomBytes(5000, 3);
    put("ranges/object", content);
    std::vector<ByteRange> ranges = {{0, 5000}, {4999, 5000}, {1234, 1234}, {17, 4096}, {4096, 5000}};
    if (auto why = gap(Gap::peerFirstByteRange))
        ::testing::Test::RecordProperty("declaredGap", "peerFirstByteRange: " + *why);
    else
        ranges.insert(ranges.begin(), ByteRange{0, 1});
    for (const auto& r : ranges) {
        SCOPED_TRACE(std::to_string(r.lower) + ".." + std::to_string(r.upper));
        EXPECT_EQ(storage->download("ranges/object", std::nullopt, r),
                  Bytes(content.begin() + r.lower, content.begin() + r.upper));
    }
}

TEST_P(StorageConformance, ListingHoldsEveryObjectBelowAFolderWithFullKeys) {
    put("l/a", bytesOf("1"));
    put("l/b/c", bytesOf("22"));
    put("l/b/d/e", bytesOf("333"));
    put("l/bc", bytesOf("4444"));
    put("other/x", bytesOf("55555"));

    EXPECT_EQ(keysOf(listFolder("l/b")), (std::vector<std::string>{"l/b/c", "l/b/d/e"}));
    EXPECT_EQ(keysOf(listFolder("l")), (std::vector<std::string>{"l/a", "l/b/c", "l/b/d/e", "l/bc"}));
    EXPECT_EQ(keysOf(listFolder("")), (std::vector<std::string>{"l/a", "l/b/c", "l/b/d/e", "l/bc", "other/x"}));
    EXPECT_TRUE(listFolder("nothing/here").empty());
    if (gap(Gap::keyPrefixListing)) {
        EXPECT_EQ(keysOf(storage->list("l/b")), (std::vector<std::string>{"l/b/c", "l/b/d/e", "l/bc"}));
    }
    for (const auto& o : listFolder("l")) {
        EXPECT_EQ(o.size, o.key == "l/a" ? 1 : o.key == "l/b/c" ? 2 : o.key == "l/b/d/e" ? 3 : 4) << o.key;
    }
}

TEST_P(StorageConformance, DeletedObjectsAreGoneOneByOneAndInBatches) {
    put("d/one", bytesOf("1"));
    put("d/two", bytesOf("2"));
    put("d/three", bytesOf("3"));
    storage->deleteObject("d/one", std::nullopt);
    EXPECT_EQ(storage->head("d/one", std::nullopt), std::nullopt);
    EXPECT_EQ(keysOf(listFolder("d")), (std::vector<std::string>{"d/three", "d/two"}));

    const auto failed = storage->deleteObjects(listFolder("d"));
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(listFolder("d").empty());
    EXPECT_TRUE(storage->deleteObjects({}).empty());
}

TEST_P(StorageConformance, QuotaFiguresAgreeWhenReported) {
    const auto quota = storage->quota();
    if (!storage->capabilities().reportsQuota) return; // figures may be absent: nothing to agree on
    ASSERT_TRUE(quota.total || quota.free);
    if (quota.total && quota.free) {
        EXPECT_GE(*quota.total, 0);
        EXPECT_LE(*quota.free, *quota.total);
    }
    if (quota.total && quota.used && quota.free) {
        if (gap(Gap::quotaReservedBlocks)) {
            EXPECT_GE(*quota.used, 0);
            EXPECT_LE(*quota.used + *quota.free, *quota.total);
        } else {
            EXPECT_EQ(*quota.used, *quota.total - *quota.free);
        }
    }
}

TEST_P(StorageConformance, UploadReportsProgressUpToItsSize) {
    const Bytes content = randomBytes(300000, 4);
    std::mutex m;
    std::vector<std::int64_t> reports;
    storage->upload("progress/object", localFile(content), static_cast<std::int64_t>(content.size()),
                    [&](std::int64_t sent) {
                        std::lock_guard guard(m);
                        reports.push_back(sent);
                    });
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), static_cast<std::int64_t>(content.size()));
}

TEST_P(StorageConformance, CancelledOperationsStopAndStoreNothing) {
    SKIP_FOR_DECLARED_GAP(Gap::cancellation);
    put("cancel/kept", bytesOf("kept"));
    std::stop_source source;
    source.request_stop();
    const auto stop = source.get_token();
    const fs::path file = localFile(bytesOf("never stored"));

    EXPECT_THROW(storage->upload("cancel/new", file, 12, nullptr, stop), OperationCancelled);
    EXPECT_THROW(storage->download("cancel/kept", std::nullopt, stop), OperationCancelled);
    EXPECT_THROW(storage->download("cancel/kept", std::nullopt, ByteRange{0, 2}, stop), OperationCancelled);
    EXPECT_THROW(storage->head("cancel/kept", std::nullopt, stop), OperationCancelled);
    EXPECT_THROW(storage->deleteObject("cancel/kept", std::nullopt, stop), OperationCancelled);
    EXPECT_THROW(listFolder("cancel", stop), OperationCancelled);
    EXPECT_THROW(storage->quota(stop), OperationCancelled);

    EXPECT_EQ(keysOf(listFolder("cancel")), std::vector<std::string>{"cancel/kept"});
    EXPECT_EQ(storage->download("cancel/kept", std::nullopt), bytesOf("kept"));
}

TEST_P(StorageConformance, ConcurrentUploadsOfOneKeyLeaveOneWholeObject) {
    SKIP_FOR_DECLARED_GAP(Gap::peerRacingUploads);
    const Bytes a = randomBytes(3 << 20, 5), b = randomBytes(2 << 20, 6);
    const fs::path fa = localFile(a), fb = localFile(b);
    {
        std::jthread one([&] { storage->upload("race/key", fa, static_cast<std::int64_t>(a.size()), nullptr); });
        std::jthread two([&] { storage->upload("race/key", fb, static_cast<std::int64_t>(b.size()), nullptr); });
    }
    const Bytes got = storage->download("race/key", std::nullopt);
    EXPECT_TRUE(got == a || got == b);
    EXPECT_EQ(keysOf(listFolder("race")), std::vector<std::string>{"race/key"});
}

TEST_P(StorageConformance, EmptyFolderRemovalKeepsAFolderThatHoldsObjects) {
    SKIP_FOR_DECLARED_GAP(Gap::emptyFolderRemoval);
    SKIP_FOR_DECLARED_GAP(Gap::withoutFolders);
    put("f/keep/x", bytesOf("x"));

    EXPECT_FALSE(storage->removeFolderIfEmpty("f/keep"));
    EXPECT_EQ(keysOf(listFolder("f/keep")), std::vector<std::string>{"f/keep/x"});
    storage->deleteObject("f/keep/x", std::nullopt);
    EXPECT_TRUE(storage->removeFolderIfEmpty("f/keep"));
    EXPECT_TRUE(storage->removeFolderIfEmpty("f/never-there"));
}

TEST_P(StorageConformance, FolderDeletionRemovesEverythingBelowAndNothingElse) {
    if (gap(Gap::folderDeletion)) {
        // The default must still touch nothing.
        put("f/gone/a", bytesOf("a"));
        EXPECT_FALSE(storage->deleteFolder("f/gone"));
        EXPECT_EQ(keysOf(listFolder("f/gone")), std::vector<std::string>{"f/gone/a"});
        GTEST_SKIP() << "declared gap folderDeletion: " << *gap(Gap::folderDeletion);
    }
    put("f/keep/x", bytesOf("x"));
    put("f/gone/a", bytesOf("a"));
    put("f/gone/deeper/b", bytesOf("b"));
    put("f/goner", bytesOf("c"));

    EXPECT_TRUE(storage->deleteFolder("f/gone"));
    EXPECT_TRUE(listFolder("f/gone").empty());
    EXPECT_EQ(keysOf(listFolder("f")), (std::vector<std::string>{"f/goner", "f/keep/x"}));
    EXPECT_TRUE(storage->deleteFolder("f/gone"));
}

// Keys that trip storages up. Those that are not relative paths must be
// refused; those the storage's own naming accepts as they are must come back
// byte for byte under the same key.
std::vector<std::pair<std::string, std::string>> awkwardKeys(const KeyNaming& naming) {
    std::vector<std::pair<std::string, std::string>> keys = {
        {"control character", "awk/tab\there"},
        {"delete character", std::string("awk/del\x7f")},
        {"dot segment", "awk/./x"},
        {"dot-dot segment", "awk/../escape"},
        {"leading dot-dot", "../escape"},
        {"absolute", "/absolute"},
        {"empty segment", "awk//x"},
        {"trailing slash", "awk/x/"},
        {"empty", ""},
        {"trailing space", "awk/trailing space "},
        {"leading space", "awk/ leading space"},
        {"trailing dot", "awk/trailing dot."},
        {"three dots", "awk/..."},
        {"hidden", "awk/.hidden"},
        {"looks like a partial download", "awk/movie.part"},
        {"non-ASCII", "awk/Gr\u00fc\u00dfe \u65e5\u672c\u8a9e \U0001F389.txt"},
        {"decomposed", "awk/e\u0301t\u00e9"},
        {"punctuation", "awk/100% #&?=+;[]{}'\"`!@$"},
        {"backslash and colon", "awk/a\\b:c"},
        {"device name", "awk/CON"},
    };
    keys.emplace_back("longest name", "awk/" + std::string(static_cast<std::size_t>(naming.maxNameLength), 'n'));
    if (naming.maxKeyLength) {
        std::string deep = "awk/deep";
        while (naming.length(deep) + 101 <= *naming.maxKeyLength) deep += "/" + std::string(100, 'd');
        const std::int64_t last = *naming.maxKeyLength - naming.length(deep) - 1;
        if (last >= 1) keys.emplace_back("longest key", deep + "/" + std::string(static_cast<std::size_t>(last), 'e'));
    }
    return keys;
}

bool acceptedAsItIs(const KeyNaming& naming, const std::string& key) {
    if (naming.maxKeyLength && naming.length(key) > *naming.maxKeyLength) return false;
    std::size_t at = 0;
    for (;;) {
        const std::size_t slash = std::min(key.find('/', at), key.size());
        const std::string name = key.substr(at, slash - at);
        if (naming.clean(name) != name || naming.isReserved(name) || naming.length(name) > naming.maxNameLength)
            return false;
        if (slash == key.size()) return true;
        at = slash + 1;
    }
}

TEST_P(StorageConformance, AwkwardKeysRoundTripOrAreRefused) {
    const KeyNaming naming = storage->naming();
    std::vector<std::string> notSent;
    int n = 0;
    for (const auto& [what, key] : awkwardKeys(naming)) {
        SCOPED_TRACE(what);
        const Bytes content = bytesOf("content of " + what);
        if (what == "longest name" && gap(Gap::peerNameLength)) {
            notSent.push_back(what + " (declared gap peerNameLength: " + *gap(Gap::peerNameLength) + ")");
            continue;
        }
        if (!KeyNaming::isUsable(key)) {
            if (gap(Gap::refusesUnusableKeys)) continue;
            EXPECT_THROW(put(key, content), ProviderError);
            EXPECT_THROW(storage->download(key, std::nullopt), ProviderError);
            EXPECT_THROW(storage->head(key, std::nullopt), ProviderError);
            EXPECT_THROW(storage->deleteObject(key, std::nullopt), ProviderError);
            continue;
        }
        if (!acceptedAsItIs(naming, key)) {
            notSent.push_back(what); // callers never send such a key to this storage
            continue;
        }
        put(key, content);
        ++n;
        EXPECT_EQ(headOf(key), (RemoteObject{key, static_cast<std::int64_t>(content.size()), {}}));
        EXPECT_EQ(storage->download(key, std::nullopt), content);
        const auto listed = keysOf(listFolder("awk"));
        EXPECT_TRUE(std::find(listed.begin(), listed.end(), key) != listed.end()) << "not listed";
    }
    // Nothing else appeared anywhere: refused keys stored nothing, accepted ones only themselves.
    EXPECT_EQ(listFolder("").size(), static_cast<std::size_t>(n));
    for (const auto& o : listFolder("")) storage->deleteObject(o.key, o.ref);
    EXPECT_TRUE(listFolder("").empty());
    ::testing::Test::RecordProperty("notAcceptedByNaming", ::testing::PrintToString(notSent));
}

} // namespace
} // namespace vornhale
