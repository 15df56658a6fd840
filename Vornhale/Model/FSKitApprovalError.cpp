/*
 * Turns a failure kind into a readable sentence, which becomes the error's text when it is
 * constructed.
 */
#include "Vornhale/Model/FSKitApprovalError.hpp"

namespace vornhale {

FSKitApprovalError::FSKitApprovalError(Kind kind) : Error(message(kind)), kind_(kind) {}

std::string FSKitApprovalError::message(Kind kind) {
    switch (kind) {
    case Kind::notInstalled:
        return "Vornhale\u2019s file system program, vornhale-fs, is missing beside it. Reinstall Vornhale and check "
               "again.";
    case Kind::disabled:
        return "FUSE is not available: /dev/fuse cannot be opened. Install fuse3, or ask your administrator.";
    // Leaves the switch for the general text below, which also answers a value outside the enum.
    case Kind::checkFailed:
        break;
    }
    return "Vornhale couldn\u2019t check the file system extension. Try again.";
}

} // namespace vornhale
