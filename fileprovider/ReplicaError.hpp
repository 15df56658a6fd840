#pragma once

#include <cstdint>
#include <variant>

#include "fileprovider/ItemRecord.hpp"
#include "platform/Error.hpp"

namespace vornhale {

// The replica's refusals of an item change; the extension turns each into the framework's
// error. what() is the text a user may see.
class ReplicaError : public Error {
public:
    // An id names no item, or no file where one is needed; also a place whose parent is no folder.
    struct NoSuchItem {
        std::int64_t id = 0;
        bool operator==(const NoSuchItem&) const = default;
    };
    // Another item stands at the place and may not be replaced.
    struct Collision {
        ItemRecord existing;
        bool operator==(const Collision&) const = default;
    };
    // A folder with items below it deleted without `recursive`.
    struct NotEmpty {
        std::int64_t id = 0;
        bool operator==(const NotEmpty&) const = default;
    };
    // A file of some size created without content while it may already exist.
    struct UnknownContent {
        bool operator==(const UnknownContent&) const = default;
    };
    using Case = std::variant<NoSuchItem, Collision, NotEmpty, UnknownContent>;

    static ReplicaError noSuchItem(std::int64_t id);
    static ReplicaError collision(ItemRecord existing);
    static ReplicaError notEmpty(std::int64_t id);
    static ReplicaError unknownContent();

    const Case& which() const { return case_; }
    std::string description() const { return what(); }

    bool operator==(const ReplicaError& other) const { return case_ == other.case_; }

private:
    ReplicaError(Case which, const std::string& text);

    Case case_;
};

} // namespace vornhale
