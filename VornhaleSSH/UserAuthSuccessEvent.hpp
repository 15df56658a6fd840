#pragma once

namespace vornhale::ssh {

// The client is signed in; passed up the pipeline.
struct UserAuthSuccessEvent {
    bool operator==(const UserAuthSuccessEvent&) const = default;
};

} // namespace vornhale::ssh
