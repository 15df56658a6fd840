/*
 * Checks the errors that storage providers throw. Factory functions build them with a code, a
 * message and a transient flag, and a table compares all three for each kind of error. Further
 * tests cover the retry delay and catching the error through its base class.
 */
#include "storage/ProviderError.hpp"

#include <gtest/gtest.h>

namespace vornhale {
namespace {

// One row of the table: an error as built, and what it must report. The message is expected from
// what() and description() alike.
struct ErrorCase {
    ProviderError error;
    ProviderError::Code code;
    std::string message;
    bool transient;
};

TEST(ProviderErrorTest, MessagesAndTransienceOfEveryCase) {
    // An empty text for unauthorized gives the standard message, but a single blank is kept. For
    // unavailable even an empty text stays as it is. Only rateLimited and unavailable are
    // transient.
    const std::vector<ErrorCase> cases = {
        {ProviderError::unauthorized(), ProviderError::Code::unauthorized, "Sign-in is required.", false},
        {ProviderError::unauthorized(""), ProviderError::Code::unauthorized, "Sign-in is required.", false},
        {ProviderError::unauthorized("The access key was refused."), ProviderError::Code::unauthorized,
         "The access key was refused.", false},
        {ProviderError::unauthorized(" "), ProviderError::Code::unauthorized, " ", false},
        {ProviderError::rateLimited(), ProviderError::Code::rateLimited, "The service asked to slow down.", true},
        {ProviderError::rateLimited(12.5), ProviderError::Code::rateLimited, "The service asked to slow down.", true},
        {ProviderError::unavailable("The server cannot be reached."), ProviderError::Code::unavailable,
         "The server cannot be reached.", true},
        {ProviderError::unavailable(""), ProviderError::Code::unavailable, "", true},
        {ProviderError::invalidConfiguration("Choose a folder to store files in."),
         ProviderError::Code::invalidConfiguration, "Choose a folder to store files in.", false},
        {ProviderError::other("The stored object is too large to read whole."), ProviderError::Code::other,
         "The stored object is too large to read whole.", false},
        {ProviderError::notFound(), ProviderError::Code::notFound, "The object was not found.", false},
        {ProviderError::quotaExceeded(), ProviderError::Code::quotaExceeded, "The storage is full.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.code) + ": " + c.message);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(std::string(c.error.what()), c.message);
        EXPECT_EQ(c.error.description(), c.message);
        EXPECT_EQ(c.error.isTransient(), c.transient);
    }
}

TEST(ProviderErrorTest, RetryDelayIsKeptButNeverShown) {
    auto error = ProviderError::rateLimited(30.0);
    ASSERT_TRUE(error.retryAfter().has_value());
    EXPECT_DOUBLE_EQ(*error.retryAfter(), 30.0);
    // With no delay given, retryAfter is empty and not zero, so a caller can tell the two apart.
    EXPECT_FALSE(ProviderError::rateLimited().retryAfter().has_value());
    // The delay counts in comparisons, although code and message are the same here.
    EXPECT_FALSE(ProviderError::rateLimited(1.0) == ProviderError::rateLimited(2.0));
}

TEST(ProviderErrorTest, CaughtAsTheCommonErrorWithItsMessage) {
    try {
        throw ProviderError::unavailable("The share is offline.");
    } catch (const Error& e) {
        // A handler that knows just the base class still gets the full message.
        EXPECT_EQ(e.message(), "The share is offline.");
        return;
    }
    FAIL() << "not caught as vornhale::Error";
}

} // namespace
} // namespace vornhale
