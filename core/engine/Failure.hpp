#pragma once

#include <exception>
#include <string>

namespace vornhale {

// What a failure caught by the engine means for it, decided in one place so that every
// step answers the same failure the same way.
enum class FailureKind {
    cancelled, // the work was cancelled or the engine is stopping: not a failure at all
    paused,    // network operations are paused
    storage,   // a storage failed; its runtime absorbs it with a back-off
    content,   // stored content is missing or damaged
    record,    // the state database is damaged or failing: the engine cannot go on
    host,      // the file system refused or failed a call on a file
    other,
};

FailureKind classifyFailure(const std::exception& error) noexcept;
// Any thrown value; one that is not a std::exception is `other`.
FailureKind classifyFailure(const std::exception_ptr& error) noexcept;

// A state database that is damaged or cannot be read or written (corrupt, not a database,
// I/O error, full disk, cannot open): the record can no longer be trusted to keep up with
// the files, so the engine stops its work and says so rather than try again next pass.
bool isRecordFault(const std::exception& error) noexcept;

// The text a log line or an event gives of a failure.
std::string describeFailure(const std::exception_ptr& error);

} // namespace vornhale
