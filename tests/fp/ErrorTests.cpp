/*
 * Checks the error value that the file provider code throws, sends between processes and shows to
 * people. An error is a domain, a code and a text, with an item identifier in some cases; the
 * tests build errors through the factories, pass them through JSON and convert foreign exceptions,
 * then compare those parts.
 */
#include <gtest/gtest.h>

#include "fp/Error.hpp"

namespace fp = vornhale::fp;
using fp::Error;
using fp::ErrorDomain;

TEST(ErrorTests, CodesCarryTheirUsualTexts) {
    struct Case {
        Error error;
        const char* description;
    };
    // The text follows from the code unless the caller gives one, as with the damaged file. A
    // posix error without a text gets the general sentence followed by the system's own wording
    // for the number.
    const std::vector<Case> cases = {
        {Error::cocoa(fp::cocoaCode::fileNoSuchFile), "The file doesn’t exist."},
        {Error::cocoa(fp::cocoaCode::featureUnsupported),
         "The requested operation couldn’t be completed because the feature is not supported."},
        {Error::cocoa(fp::cocoaCode::userCancelled), "The operation was cancelled."},
        {Error::cocoa(fp::cocoaCode::fileReadUnknown), "The file couldn’t be opened."},
        {Error::cocoa(fp::cocoaCode::fileReadCorruptFile, "The content is damaged."), "The content is damaged."},
        {Error::posix(2), "The operation couldn’t be completed. No such file or directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // Code that catches the error as a standard exception reads the same text from it.
        EXPECT_EQ(std::string(c.error.what()), c.description);
    }
}

TEST(ErrorTests, TheNoSuchItemAndCollisionErrorsNameWhatTheyAreAbout) {
    const auto missing = Error::noSuchItem("42");
    EXPECT_TRUE(missing.is(ErrorDomain::fileProvider, -1005));
    EXPECT_EQ(missing.nonexistentItemIdentifier(), "42");
    // Each kind carries its own detail only: a missing item has an identifier but no colliding
    // item, and a collision has no missing identifier.
    EXPECT_FALSE(missing.collidingItem());
    const auto collision = Error::collision(nullptr);
    EXPECT_TRUE(collision.is(ErrorDomain::fileProvider, -1001));
    EXPECT_FALSE(collision.nonexistentItemIdentifier());
}

TEST(ErrorTests, AnErrorTravelsAsJsonAndAnythingElseReadsAsABadReply) {
    const auto missing = Error::noSuchItem("7");
    // The identifier has to survive the trip along with domain and code, since the receiver learns
    // from it which item is gone.
    const auto back = Error::fromJson(missing.toJson());
    EXPECT_TRUE(back.is(ErrorDomain::fileProvider, fp::fileProviderCode::noSuchItem));
    EXPECT_EQ(back.nonexistentItemIdentifier(), "7");
    EXPECT_EQ(back.description(), missing.description());
    const auto posix = Error::fromJson(Error::posix(13, "no access").toJson());
    EXPECT_TRUE(posix.is(ErrorDomain::posix, 13));
    EXPECT_EQ(posix.description(), "no access");
    // An array instead of an object, a domain nobody knows, and a code given as text: each yields
    // the invalid reply error instead of throwing.
    for (const auto& value : {nlohmann::json::array(), nlohmann::json({{"domain", "mars"}, {"code", 1}}),
                              nlohmann::json({{"domain", "cocoa"}, {"code", "4"}, {"description", "odd"}})}) {
        const auto odd = Error::fromJson(value);
        EXPECT_TRUE(odd.is(ErrorDomain::cocoa, fp::cocoaCode::xpcConnectionReplyInvalid)) << value.dump();
    }
    // A description is kept even when domain and code are absent.
    EXPECT_EQ(Error::fromJson({{"description", "the host said no"}}).description(), "the host said no");
}

TEST(ErrorTests, ACaughtFailureIsHandedOnAsAFrameworkError) {
    // An error of the framework keeps its domain and code, while any other exception is wrapped
    // and only its message is carried over.
    EXPECT_TRUE(Error::from(Error::noSuchItem("3")).is(ErrorDomain::fileProvider, -1005));
    const auto other = Error::from(std::runtime_error("disk on fire"));
    EXPECT_TRUE(other.is(ErrorDomain::cocoa, 4101));
    EXPECT_EQ(other.description(), "disk on fire");
}
