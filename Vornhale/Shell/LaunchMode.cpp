/*
 * Turns the launch arguments into a run mode. rememberArguments copies them into one shared list,
 * and current parses that list on its first call and keeps the result, so arguments remembered
 * later have no effect on it.
 */
#include "Vornhale/Shell/LaunchMode.hpp"

#include <algorithm>

namespace vornhale::shell {

namespace {

std::vector<std::string>& remembered() {
    static std::vector<std::string> arguments;
    return arguments;
}

// The argument after the first `option`, when there is one.
const std::string* after(const std::vector<std::string>& arguments, const std::string& option) {
    const auto found = std::find(arguments.begin(), arguments.end(), option);
    // An option that ends the list has no value, so parse goes on to its next check.
    if (found == arguments.end() || found + 1 == arguments.end()) return nullptr;
    return &*(found + 1);
}

} // namespace

LaunchMode LaunchMode::parse(const std::vector<std::string>& arguments) {
    if (const auto* text = after(arguments, "--snapshot")) return {Kind::snapshot, Demo::Variant::plain, *text};
    if (const auto* text = after(arguments, "--stability")) return {Kind::stability, Demo::Variant::plain, *text};
    if (std::find(arguments.begin(), arguments.end(), "--demo") == arguments.end()) return {};
    LaunchMode mode{Kind::demo, Demo::Variant::plain, {}};
    // "--demo new" gives newUser; an unknown word, or none, leaves the variant plain.
    if (const auto* word = after(arguments, "--demo")) {
        if (*word == "attention") mode.variant = Demo::Variant::attention;
        if (*word == "new") mode.variant = Demo::Variant::newUser;
    }
    return mode;
}

void LaunchMode::rememberArguments(int argc, char** argv) {
    remembered().assign(argv, argv + argc);
}

const LaunchMode& LaunchMode::current() {
    static const LaunchMode mode = parse(remembered());
    return mode;
}

} // namespace vornhale::shell
