#pragma once

#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// Why folders cannot be kept on a volume here: the extension check's failure.
class FSKitApprovalError : public Error {
public:
    enum class Kind { notInstalled, disabled, checkFailed };

    explicit FSKitApprovalError(Kind kind);
    Kind kind() const { return kind_; }

    static std::string message(Kind kind);

private:
    Kind kind_;
};

} // namespace vornhale
