#include "Vornhale/Model/FSKitApprovalError.hpp"

namespace vornhale {

FSKitApprovalError::FSKitApprovalError(Kind kind) : Error(message(kind)), kind_(kind) {}

std::string FSKitApprovalError::message(Kind kind) {
    switch (kind) {
    case Kind::unsupported:
        return "Vornhale\u2019s FSKit folders require macOS 27 or later.";
    case Kind::notInstalled:
        return "macOS hasn\u2019t registered Vornhale\u2019s file system extension. Reopen Vornhale and check again.";
    case Kind::disabled:
        return "Turn on Vornhale under File System Extensions, then return here to finish.";
    case Kind::checkFailed:
        break;
    }
    return "Vornhale couldn\u2019t check the file system extension. Try again.";
}

} // namespace vornhale
