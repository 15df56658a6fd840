/*
 * Looks up one text value in a property list on disk. Each question checks the file's size, loads
 * and parses it whole, takes the key from the top dictionary and trims the result; nothing is
 * cached between calls.
 */
#include "Vornhale/Model/InfoPlist.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "platform/Log.hpp"

namespace vornhale {

namespace {

const Logger& infoLog() {
    static const Logger logger("app.kelvo.vornhale", "model");
    return logger;
}

// A list larger than this is not the build's.
constexpr std::uintmax_t largestList = 1 << 20;

} // namespace

std::filesystem::path InfoPlist::besideProgram() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without the link the relative name is resolved against the working directory.
    if (error) return "Info.plist";
    return program.parent_path() / "Info.plist";
}

std::optional<std::string> InfoPlist::string(const std::string& key) const {
    std::error_code error;
    const auto size = std::filesystem::file_size(file_, error);
    if (error) {
        infoLog().notice("the application's information {} cannot be read: {}", file_.string(), error.message());
        return std::nullopt;
    }
    // Checked before loading, which bounds memory and keeps the later cast to 32 bits exact; a
    // file of exactly 1048576 bytes still passes.
    if (size > largestList) return std::nullopt;
    std::ifstream in(file_, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    if (root == nullptr) {
        infoLog().error("the application's information {} is not a property list", file_.string());
        return std::nullopt;
    }
    // Frees the whole tree on each return below; the node found in it is borrowed and must not be
    // freed separately.
    const std::unique_ptr<void, decltype(&plist_free)> held(root, &plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t node = plist_dict_get_item(root, key.c_str());
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    // The library hands out its own allocated copy, which the tree does not free.
    std::free(raw);
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    // For "  1.2 " first is 2 and last is 4, so three characters are kept.
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

} // namespace vornhale
