#pragma once

#include "platform/Error.hpp"

namespace vornhale::drives {

// Thrown by a drive storage to itself when a folder identifier from its cache no longer
// names a folder; the upload resets the cache and tries once more.
class StaleReference : public Error {
public:
    StaleReference() : Error("A cached folder identifier is stale.") {}
};

// Thrown when the service no longer knows an upload session.
class UploadSessionGone : public Error {
public:
    UploadSessionGone() : Error("The upload session has expired.") {}
};

} // namespace vornhale::drives
