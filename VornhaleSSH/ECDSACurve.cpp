/*
 * Looks a curve up in static records, so the returned reference stays valid for the whole run.
 */
#include "VornhaleSSH/ECDSACurve.hpp"

namespace vornhale::ssh {

const ECDSACurveInfo& curveInfo(ECDSACurve curve) {
    static const ECDSACurveInfo p256{"ecdsa-sha2-nistp256", "nistp256", "prime256v1", 32};
    static const ECDSACurveInfo p384{"ecdsa-sha2-nistp384", "nistp384", "secp384r1", 48};
    // 521 bits need 66 bytes, so an uncompressed point takes 1 + 2 * 66 = 133.
    static const ECDSACurveInfo p521{"ecdsa-sha2-nistp521", "nistp521", "secp521r1", 66};
    switch (curve) {
    case ECDSACurve::p256: return p256;
    case ECDSACurve::p384: return p384;
    case ECDSACurve::p521: return p521;
    }
    return p256;
}

} // namespace vornhale::ssh
