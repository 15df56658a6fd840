#pragma once

#include <gtest/gtest.h>

#include "VornhaleSSH/net/Channel.hpp"

namespace vornhale::net::testing {

// Waits for the future and gives the kind of ChannelError it failed with; any other ending
// fails the test.
inline ChannelError::Kind kindOf(const Future<void>& f) {
    try {
        f.wait();
    } catch (const ChannelError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no channel error";
    return ChannelError::Kind::eof;
}

} // namespace vornhale::net::testing
