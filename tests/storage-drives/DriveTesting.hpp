#pragma once

#include <gtest/gtest.h>

#include "storage/ProviderError.hpp"
#include "support/FakeDrives.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::drives {

// The ProviderError a call throws; a failure of the test when it throws none.
template <typename F> ProviderError providerErrorOf(F&& f) {
    try {
        f();
    } catch (const ProviderError& e) {
        return e;
    }
    ADD_FAILURE() << "no ProviderError";
    return ProviderError::other("none");
}

// Tests against the drive fake, reset before each.
class FakeDrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = testing::FakeDrives::shared();
        VORNHALE_REQUIRE_PEER(fake, "python3 for the drive fake");
        fake->reset();
        tokenURL = fake->origin("microsoft_login") + "/common/oauth2/v2.0/token";
    }
    testing::FakeDrives* fake = nullptr;
    std::string tokenURL;
};

} // namespace vornhale::drives
