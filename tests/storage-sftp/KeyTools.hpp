#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "storage/ProviderError.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

// Runs a key tool; a failing tool fails the test, since its output would be no key.
inline std::string tool(const std::string& command) {
    auto result = run(command + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.output;
    return result.output;
}

// The key type and base64 blob of an OpenSSH public-key line, without its comment.
inline std::string firstTwoFields(const std::string& line) {
    std::istringstream in(line);
    std::string type, blob;
    in >> type >> blob;
    return type + " " + blob;
}

// A fresh ssh-keygen key pair; returns the public line's first two fields.
inline std::string newPublicKey(const fs::path& file, const std::string& arguments) {
    tool("ssh-keygen -q " + arguments + " -C 'me@there' -f " + shellQuote(file.string()));
    return firstTwoFields(readText(file.string() + ".pub"));
}

inline void expectProviderError(const std::function<void()>& body, ProviderError::Code code,
                                const std::string& message) {
    try {
        body();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const ProviderError& error) {
        EXPECT_EQ(error.code(), code) << error.what();
        EXPECT_EQ(std::string(error.what()), message);
    }
}

} // namespace vornhale::testing
