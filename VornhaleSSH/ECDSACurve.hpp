#pragma once

#include <cstddef>
#include <string_view>

namespace vornhale::ssh {

// The three NIST curves SSH signs with (RFC 5656), in the order the key cases stand.
enum class ECDSACurve { p256, p384, p521 };

struct ECDSACurveInfo {
    std::string_view keyPrefix;    // "ecdsa-sha2-nistp256"
    std::string_view curveName;    // "nistp256", the name inside the key blob
    std::string_view groupName;    // OpenSSL's name of the group
    std::size_t fieldWidth;        // bytes of one coordinate, of r and of s
    std::size_t pointSize() const { return 1 + 2 * fieldWidth; }
};

const ECDSACurveInfo& curveInfo(ECDSACurve curve);

} // namespace vornhale::ssh
