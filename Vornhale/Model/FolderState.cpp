/*
 * Turns a folder's state into one short line of text. The variant's current alternative selects a
 * lambda, which words its own numbers; singular and plural are told apart where files are counted.
 * Byte counts go through the shared formatter, and import counts are grouped by the user's locale.
 */
#include "Vornhale/Model/FolderState.hpp"

#include <locale>
#include <sstream>

#include "platform/ByteCount.hpp"

namespace vornhale {

namespace {

// A count as the user's locale groups it ("1,234").
std::string groupedNumber(std::int64_t number) {
    std::ostringstream out;
    try {
        // An empty name selects the locale of the environment, and constructing it throws when
        // that locale is not installed.
        out.imbue(std::locale(""));
    } catch (const std::runtime_error&) {
        // An environment naming a locale the system lacks: the classic one, ungrouped.
    }
    out << number;
    return out.str();
}

// Merges the lambdas into one callable with an overload per state. A new alternative in the
// variant needs its own lambda below, or std::visit does not compile.
template <class... Cases> struct Overloaded : Cases... {
    using Cases::operator()...;
};
template <class... Cases> Overloaded(Cases...) -> Overloaded<Cases...>;

} // namespace

std::string FolderState::statusText() const {
    return std::visit(
        Overloaded{
            [](const Uploading& s) {
                // A negative remainder is shown as zero bytes.
                const std::string bytes = ByteCount::text(s.bytes > 0 ? s.bytes : 0, false);
                if (s.files == 1) return "Uploading 1 file \u00B7 " + bytes;
                return "Uploading " + std::to_string(s.files) + " files \u00B7 " + bytes;
            },
            [](const BringingBack& s) {
                // Written as std::string because a lambda's returns must share one type, and
                // std::visit needs that same type from every case.
                if (s.files == 1) return std::string("Bringing back 1 file");
                return "Bringing back " + std::to_string(s.files) + " files";
            },
            [](const Waiting& s) {
                if (s.files == 1) return std::string("1 file waits to upload");
                return std::to_string(s.files) + " files wait to upload";
            },
            [](const Importing& s) {
                // With a locale that groups by commas, 1200 of 5000 reads "Taking in files · 1,200
                // of 5,000".
                return "Taking in files \u00B7 " + groupedNumber(s.done) + " of " + groupedNumber(s.total);
            },
            [](const Leaving& s) {
                // Paused is tested first, so a paused folder shows no remaining bytes even when
                // some are left.
                if (s.paused) return std::string("Stopping keeping \u00B7 paused");
                if (s.left > 0) return "Stopping keeping \u00B7 " + ByteCount::text(s.left, false) + " left";
                return std::string("Stopping keeping\u2026");
            },
            [](const PuttingBack& s) { return s.step ? *s.step : std::string("Stopping keeping\u2026"); },
            [](const StorageTrouble&) { return std::string("Storage needs attention"); },
            [](const Failed&) { return std::string("Something went wrong"); },
            [](const UpToDate&) { return std::string("Up to date"); },
            [](const NetworkPaused&) { return std::string("Network paused"); },
            [](const Starting&) { return std::string("Starting\u2026"); },
            [](const Mounting&) { return std::string("Mounting\u2026"); },
            [](const NotMounted&) { return std::string("Not mounted"); },
            [](const ExtensionOff&) { return std::string("Extension is off"); },
            [](const SwitchedOff&) { return std::string("Switched off"); },
        },
        value);
}

} // namespace vornhale
