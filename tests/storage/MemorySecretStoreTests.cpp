/*
 * Checks that an in-memory secret store gives back what was put in under a name, treats setting no
 * value as removal, and stays consistent while four threads write to it at once.
 */
#include "storage/MemorySecretStore.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vornhale {
namespace {

TEST(MemorySecretStoreTest, StartsWithTheGivenEntries) {
    MemorySecretStore store({{"B2F1.password", "hunter2"}});
    EXPECT_EQ(store.secret("B2F1.password"), "hunter2");
    EXPECT_FALSE(store.secret("B2F1.key").has_value());
    EXPECT_FALSE(MemorySecretStore().secret("B2F1.password").has_value());
}

TEST(MemorySecretStoreTest, SetReplacesAndAbsentRemoves) {
    MemorySecretStore store({{"a.password", "one"}});
    // The value comes before the name. Both are text, so two swapped strings would still compile.
    store.setSecret("two", "a.password");
    EXPECT_EQ(store.secret("a.password"), "two");
    store.setSecret("", "a.empty"); // an empty secret is still a secret
    EXPECT_EQ(store.secret("a.empty"), "");
    store.setSecret(std::nullopt, "a.password");
    EXPECT_FALSE(store.secret("a.password").has_value());
    store.setSecret(std::nullopt, "never.there");
    EXPECT_FALSE(store.secret("never.there").has_value());
    EXPECT_EQ(store.secret("a.empty"), "");
}

TEST(MemorySecretStoreTest, SharedBetweenThreads) {
    auto store = std::make_shared<MemorySecretStore>();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([store, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string name = "s" + std::to_string(t) + "." + std::to_string(i);
                store->setSecret(name, name);
                EXPECT_EQ(store->secret(name), name);
                if (i % 2) store->setSecret(std::nullopt, name);
            }
        });
    // Destroying a jthread joins it, so clearing the vector waits for the four writers before the
    // final checks. They removed their odd numbers, so s3.10 is still there and s3.11 is gone.
    threads.clear();
    EXPECT_EQ(store->secret("s3.10"), "s3.10");
    EXPECT_FALSE(store->secret("s3.11").has_value());
}

} // namespace
} // namespace vornhale
