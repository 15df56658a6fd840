/*
 * Gives tests an fp::Item whose answers are plain fields: a test assigns the fields it cares about
 * and passes the object to code that reads it through the virtual getters. Left alone, it is an
 * item called "t" in the root container.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fp/Item.hpp"

namespace vornhale::testing {

// A template as the system hands one over: only what a test sets.
struct Template : fp::Item {
    fp::ItemIdentifier identifier = "new";
    fp::ItemIdentifier parent = fp::rootContainerItemIdentifier;
    std::string name = "t";
    // From here down a field left alone answers nullopt, so "not given" stays distinct from a real
    // zero, such as a size of 0.
    std::optional<fp::UniformType> type;
    std::optional<std::int64_t> size;
    std::optional<Date> modified;
    std::optional<std::string> target;
    std::optional<fp::FileSystemFlagSet> flags;
    std::optional<std::uint32_t> bits;
    fp::ItemIdentifier itemIdentifier() const override { return identifier; }
    fp::ItemIdentifier parentItemIdentifier() const override { return parent; }
    std::string filename() const override { return name; }
    std::optional<fp::UniformType> contentType() const override { return type; }
    std::optional<std::int64_t> documentSize() const override { return size; }
    std::optional<Date> contentModificationDate() const override { return modified; }
    std::optional<std::string> symlinkTargetPath() const override { return target; }
    std::optional<fp::FileSystemFlagSet> fileSystemFlags() const override { return flags; }
    std::optional<std::uint32_t> permissions() const override { return bits; }
};

} // namespace vornhale::testing
