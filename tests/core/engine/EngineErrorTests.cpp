/*
 * Pins the exact wording of the engine's errors, what makes two of them equal, and that a handler
 * for the general Error type catches them with their message whole.
 */
#include "core/engine/EngineError.hpp"

#include <gtest/gtest.h>

using namespace vornhale;

TEST(EngineError, MessagesAreTheUsersTexts) {
    EXPECT_STREQ(EngineError::contentMissing("docs/a.txt").what(), "The stored content of docs/a.txt cannot be found.");
    EXPECT_STREQ(EngineError::contentDamaged("b c.pdf").what(), "The stored content of b c.pdf came back damaged.");
    // Here the payload is the entire message, while the two kinds above set theirs, a path, into a
    // fixed sentence.
    EXPECT_STREQ(EngineError::storageUnavailable("The record's copy is being written already.").what(),
                 "The record's copy is being written already.");
    EXPECT_EQ(EngineError::networkPaused().description(),
              "Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.");
}

TEST(EngineError, EqualByCaseAndPayload) {
    EXPECT_EQ(EngineError::contentMissing("a"), EngineError::contentMissing("a"));
    EXPECT_NE(EngineError::contentMissing("a"), EngineError::contentMissing("b"));
    // Both carry "a", so comparing payloads alone would wrongly make them equal.
    EXPECT_NE(EngineError::contentMissing("a"), EngineError::contentDamaged("a"));
    EXPECT_EQ(EngineError::networkPaused(), EngineError::networkPaused());
    // A kind without a payload gives nullopt, which differs from an empty string.
    EXPECT_EQ(EngineError::networkPaused().payload(), std::nullopt);
    EXPECT_EQ(EngineError::storageUnavailable("x").kind(), EngineError::Kind::storageUnavailable);
    EXPECT_EQ(toString(EngineError::Kind::contentDamaged), "contentDamaged");
}

TEST(EngineError, CaughtAsAnError) {
    try {
        // The handler matches only while EngineError derives publicly from Error; otherwise the
        // exception would leave the test body and fail it.
        throw EngineError::storageUnavailable("No place for the content could be found at the storage.");
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No place for the content could be found at the storage.");
    }
}
