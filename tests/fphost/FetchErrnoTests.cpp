/*
 * Pins the errno fetchErrno gives for a failed fetch, first over a table of framework errors, then
 * for a plain std::exception and for an Error seen through its base class.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "fphost/FetchErrno.hpp"

namespace fp = vornhale::fp;
using fp::Error;
using fp::fetchErrno;

TEST(FetchErrnoTests, EachFetchFailureAnswersItsErrno) {
    struct Case {
        Error failure;
        int error;
    };
    // Only five rows have an errno of their own; the rest expect EIO. ENOENT belongs to
    // noSuchItem, so a Cocoa fileNoSuchFile must not turn into it.
    const std::vector<Case> cases = {
        {Error::fileProvider(fp::fileProviderCode::serverUnreachable), ENETDOWN},
        {Error::fileProvider(fp::fileProviderCode::notAuthenticated), EACCES},
        {Error::fileProvider(fp::fileProviderCode::insufficientQuota), EDQUOT},
        {Error::noSuchItem("17"), ENOENT},
        {Error::cocoa(fp::cocoaCode::fileNoSuchFile), EIO},
        {Error::cocoa(fp::cocoaCode::userCancelled), EINTR},
        {Error::cocoa(fp::cocoaCode::fileReadCorruptFile), EIO},
        {Error::cocoa(fp::cocoaCode::xpcConnectionReplyInvalid), EIO},
        {Error::fileProvider(fp::fileProviderCode::filenameCollision), EIO},
        // A POSIX error keeps no errno of its own here: the code is the extension's, not ours.
        {Error::posix(ENOSPC), EIO},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fetchErrno(c.failure), c.error) << c.failure.description();
}

TEST(FetchErrnoTests, AFailureOtherThanTheFrameworksIsAnInputOutputError) {
    EXPECT_EQ(fetchErrno(std::runtime_error("disk went away")), EIO);
    // The static type is the base class, so ENETDOWN comes back only if fetchErrno looks at the
    // dynamic type; a std::exception copy would lose the code.
    const std::exception& unreachable = Error::fileProvider(fp::fileProviderCode::serverUnreachable);
    EXPECT_EQ(fetchErrno(unreachable), ENETDOWN);
}
