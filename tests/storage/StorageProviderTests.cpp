/*
 * Runs the deletion, folder and naming defaults of StorageProvider through a subclass that stubs
 * the other calls. deleteObjects and deleteEach come from the base and end in the subclass's
 * deleteObject, which can run on several threads at once and so keeps its records under one mutex.
 * A test sets failing and holdUntil before a batch and reads attempts and maxRunning after it
 * without the lock, which is sound only because the batch has finished by then.
 */
#include "storage/StorageProvider.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace vornhale {
namespace {

// A provider whose deletes count how many run at once and fail on chosen keys.
// Each delete waits until `width` of them are under way (or the rest of the
// list is), so a default that ran too many at once would be seen.
class CountingProvider : public StorageProvider {
public:
    explicit CountingProvider(std::int64_t concurrency) : concurrency_(concurrency) {}

    std::set<std::string> failing;
    std::size_t holdUntil = 1; // deletes hold until this many ran at once, or until released

    ProviderCapabilities capabilities() const override {
        // The concurrency goes out unchanged, zero and negative values included, so turning it
        // into a usable width is left to the base.
        return {.maxObjectSize = std::nullopt,
                .reportsQuota = false,
                .preferredConcurrency = concurrency_,
                .slowWithManyObjects = false};
    }
    void connect(std::stop_token) override {}
    ProviderQuota quota(std::stop_token) override { return {}; }
    std::optional<std::string> upload(const std::string&, const std::filesystem::path&, std::int64_t,
                                      const UploadProgress&, std::stop_token) override {
        throw ProviderError::other("unused");
    }
    Bytes download(const std::string&, const std::optional<std::string>&, ByteRange, std::stop_token) override {
        throw ProviderError::notFound();
    }
    Bytes download(const std::string&, const std::optional<std::string>&, std::stop_token) override {
        throw ProviderError::notFound();
    }
    std::optional<RemoteObject> head(const std::string&, const std::optional<std::string>&, std::stop_token) override {
        return std::nullopt;
    }
    std::vector<RemoteObject> list(const std::string&, std::stop_token) override { return {}; }

    void deleteObject(const std::string& key, const std::optional<std::string>& ref, std::stop_token) override {
        std::unique_lock guard(mutex_);
        attempts.push_back(key + (ref ? "@" + *ref : ""));
        ++running_;
        maxRunning = std::max(maxRunning, running_);
        // Those already waiting test running_ in their condition, so each arrival has to wake
        // them.
        changed_.notify_all();
        // Bounded wait: a correct default reaches holdUntil; if it does not,
        // the counts below show why rather than the test hanging.
        changed_.wait_for(guard, std::chrono::seconds(5), [&] { return running_ >= holdUntil || released_; });
        // Without this flag the tail of a batch would wait out its five seconds. With 10 objects
        // at width 4, the last deletes may never see four running again, yet they pass because the
        // peak was reached once. The flag is never reset, so one provider holds back one batch
        // only.
        released_ = true; // once the peak was reached, let everyone through
        changed_.notify_all();
        --running_;
        // Thrown after running_ went down, so a failing delete does not stay counted as under way.
        if (failing.contains(key)) throw ProviderError::unavailable("offline");
    }

    std::vector<std::string> attempts;
    std::size_t maxRunning = 0;

private:
    std::int64_t concurrency_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_ = 0;
    bool released_ = false;
};

// Keys are distinct and sizes follow the index: objects(3) gives k0, k1 and k2 with sizes 0, 1 and
// 2.
std::vector<RemoteObject> objects(int n) {
    std::vector<RemoteObject> out;
    for (int i = 0; i < n; ++i) out.push_back({.key = "k" + std::to_string(i), .size = i, .ref = std::nullopt});
    return out;
}

TEST(StorageProviderTest, DefaultsTouchNothingAndAnswerFalse) {
    CountingProvider p(4);
    EXPECT_FALSE(p.deleteFolder("Projects~ba7816"));
    // The stub's list is empty for every folder, so a default that listed the folder and acted on
    // it would not answer false here.
    EXPECT_FALSE(p.removeFolderIfEmpty("Projects~ba7816/a"));
    p.removeAbandonedUploads("Projects~ba7816");
    EXPECT_TRUE(p.attempts.empty());
    EXPECT_EQ(StorageProvider::wholeObjectLimit, 67108864);
}

TEST(StorageProviderTest, DefaultNamingIsThePlainRuleSet) {
    CountingProvider p(1);
    KeyNaming expected;
    expected.maxKeyLength = 1024;
    EXPECT_EQ(p.naming(), expected);
    EXPECT_EQ(p.naming().maxNameLength, 255);
    EXPECT_EQ(p.naming().unit, KeyNaming::Unit::utf8Bytes);
    EXPECT_EQ(p.naming().clean("a:b"), "a:b");
}

TEST(StorageProviderTest, DeleteEachOfNothingCallsNothing) {
    CountingProvider p(4);
    EXPECT_TRUE(p.deleteObjects({}).empty());
    EXPECT_TRUE(p.attempts.empty());
}

// The expected peak is the concurrency raised to at least 1, then capped by the number of objects:
// -3 with 5 objects gives 1, and 8 with 3 objects gives 3.
struct WidthCase {
    std::int64_t concurrency;
    int objects;
    std::size_t expectedPeak;
};

TEST(StorageProviderTest, DeleteEachRunsAtMostTheWidthAtOnceAndTriesEveryObject) {
    const std::vector<WidthCase> cases = {
        {4, 10, 4}, {0, 5, 1}, {-3, 5, 1}, {1, 3, 1}, {8, 3, 3}, {3, 7, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("concurrency " + std::to_string(c.concurrency) + ", objects " + std::to_string(c.objects));
        CountingProvider p(c.concurrency);
        // Holding for exactly the expected peak makes a narrower default run into the time limit
        // and leave maxRunning short.
        p.holdUntil = c.expectedPeak;
        auto failed = p.deleteObjects(objects(c.objects));
        EXPECT_TRUE(failed.empty());
        EXPECT_EQ(p.maxRunning, c.expectedPeak);
        ASSERT_EQ(p.attempts.size(), static_cast<std::size_t>(c.objects));
        std::set<std::string> distinct(p.attempts.begin(), p.attempts.end());
        EXPECT_EQ(distinct.size(), static_cast<std::size_t>(c.objects)) << "an object was attempted twice";
    }
}

TEST(StorageProviderTest, DeleteEachReportsEveryFailedKeyOnce) {
    CountingProvider p(4);
    p.holdUntil = 4;
    auto list = objects(10);
    list.push_back({.key = "k3", .size = 3, .ref = "v2"}); // the same key twice, both failing
    p.failing = {"k1", "k3", "k9"};
    // Four of the eleven deletes fail (k1, k3 twice, k9), but the result is a set of keys, so k3
    // appears once.
    EXPECT_EQ(p.deleteObjects(list), (std::set<std::string>{"k1", "k3", "k9"}));
    EXPECT_EQ(p.attempts.size(), 11u);
    EXPECT_NE(std::find(p.attempts.begin(), p.attempts.end(), "k3@v2"), p.attempts.end()) << "ref not passed on";
}

TEST(StorageProviderTest, DeleteEachWhenEveryDeleteFails) {
    CountingProvider p(2);
    p.holdUntil = 2;
    auto list = objects(6);
    for (const auto& o : list) p.failing.insert(o.key);
    // With two at a time and every call throwing, all six keys come back only if a failure does
    // not stop the deletes that follow it.
    EXPECT_EQ(p.deleteEach(list), p.failing);
}

} // namespace
} // namespace vornhale
