#pragma once

#include <map>
#include <optional>
#include <string>

namespace vornhale::shell {

// What the build tells the program about itself, under the keys of an information dictionary:
// "CFBundleShortVersionString" (the version), "CFBundleVersion" (the build number, absent when
// the build gave none), "VornhaleUpdateFeedURL" and "VornhaleUpdatePublicKey" (absent when empty).
struct BundleInfo {
    static constexpr const char* shortVersionKey = "CFBundleShortVersionString";
    static constexpr const char* buildVersionKey = "CFBundleVersion";
    static constexpr const char* feedURLKey = "VornhaleUpdateFeedURL";
    static constexpr const char* publicKeyKey = "VornhaleUpdatePublicKey";

    static const std::map<std::string, std::string>& dictionary();
    static std::optional<std::string> value(const std::string& key);
};

} // namespace vornhale::shell
