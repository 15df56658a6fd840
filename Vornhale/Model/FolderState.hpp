#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vornhale {

// The one condition of a kept folder that matters most right now, with its numbers.
struct FolderState {
    struct Uploading {
        std::int64_t files = 0;
        std::int64_t bytes = 0; // still to upload
        bool operator==(const Uploading&) const = default;
    };
    struct BringingBack {
        std::int64_t files = 0;
        bool operator==(const BringingBack&) const = default;
    };
    struct Waiting {
        std::int64_t files = 0;
        bool operator==(const Waiting&) const = default;
    };
    struct Importing {
        std::int64_t done = 0;
        std::int64_t total = 0;
        bool operator==(const Importing&) const = default;
    };
    struct Leaving {
        std::int64_t left = 0; // bytes still only in storage
        bool paused = false;
        bool operator==(const Leaving&) const = default;
    };
    struct PuttingBack {
        std::optional<std::string> step; // the compact text of the current step
        bool operator==(const PuttingBack&) const = default;
    };
    struct StorageTrouble {
        std::string text; // the storage's name and " needs attention"
        bool operator==(const StorageTrouble&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    struct UpToDate {
        bool operator==(const UpToDate&) const = default;
    };
    struct NetworkPaused {
        bool operator==(const NetworkPaused&) const = default;
    };
    struct Starting {
        bool operator==(const Starting&) const = default;
    };
    struct Mounting {
        bool operator==(const Mounting&) const = default;
    };
    struct NotMounted {
        bool operator==(const NotMounted&) const = default;
    };
    struct ExtensionOff {
        bool operator==(const ExtensionOff&) const = default;
    };
    struct SwitchedOff {
        bool operator==(const SwitchedOff&) const = default;
    };

    std::variant<Uploading, BringingBack, Waiting, Importing, Leaving, PuttingBack, StorageTrouble, Failed, UpToDate,
                 NetworkPaused, Starting, Mounting, NotMounted, ExtensionOff, SwitchedOff>
        value;

    template <typename Case> bool is() const { return std::holds_alternative<Case>(value); }

    // The short status line of the state.
    std::string statusText() const;

    bool operator==(const FolderState&) const = default;
};

} // namespace vornhale
