/*
 * Represents a volume's state as one variant, so exactly one case holds at a time and an error
 * text exists only with a failure. Callers build it through the static functions and test it with
 * the case type.
 */
#pragma once

#include <string>
#include <variant>

namespace vornhale {

// What the model knows of the volume of a folder kept on a FUSE mount.
struct MountState {
    struct Failed {
        std::string message; // the error's description
        bool operator==(const Failed&) const = default;
    };
    struct Mounted {
        bool operator==(const Mounted&) const = default;
    };
    struct Unmounted {
        bool operator==(const Unmounted&) const = default;
    };
    struct Mounting {
        bool operator==(const Mounting&) const = default;
    };
    struct ExtensionDisabled {
        bool operator==(const ExtensionDisabled&) const = default;
    };

    // The first alternative is the default: a MountState made without a value is a failure with an
    // empty message, not an unmounted volume.
    std::variant<Failed, Mounted, Unmounted, Mounting, ExtensionDisabled> value;

    static MountState failed(std::string message) { return {Failed{std::move(message)}}; }
    static MountState mounted() { return {Mounted{}}; }
    static MountState unmounted() { return {Unmounted{}}; }
    static MountState mounting() { return {Mounting{}}; }
    static MountState extensionDisabled() { return {ExtensionDisabled{}}; }

    template <typename Case> bool is() const { return std::holds_alternative<Case>(value); }

    // Cases without fields are equal whenever the case matches; two failures also need the same
    // message.
    bool operator==(const MountState&) const = default;
};

} // namespace vornhale
