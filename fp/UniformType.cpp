/*
 * Turns identifiers and file-name extensions into types by searching one constant table, and
 * answers conformance by walking up that table's parent names. A type is no more than the index of
 * its row, so types are cheap to copy and compare, and each question goes back to the table.
 * Parents are stored as text, so conformsTo looks each one up again through fixed and recurses
 * from there. Nothing changes after the first use has built the table, so an index stays valid as
 * long as the program runs.
 */
#include "fp/UniformType.hpp"

#include <algorithm>
#include <cctype>

namespace vornhale::fp {

namespace {

// Each parent has to be the identifier of another row, and the parents must form no loop:
// conformsTo resolves them without a check and recurses until it reaches a row with none.
// Extensions are written in lower case and without the dot, since withFilenameExtension lowers
// what it is given and then compares exactly.
struct Entry {
    const char* identifier;
    std::vector<const char*> parents;
    std::vector<const char*> extensions;
};

// The order matters only where two types share an extension: the first one wins.
const std::vector<Entry>& table() {
    static const std::vector<Entry> entries = {
        {"public.item", {}, {}},
        {"public.content", {"public.item"}, {}},
        {"public.composite-content", {"public.content"}, {}},
        {"public.data", {"public.item"}, {}},
        {"public.directory", {"public.item"}, {}},
        {"public.folder", {"public.directory"}, {}},
        {"public.symlink", {"public.item"}, {}},
        {"public.package", {"public.directory"}, {}},
        {"public.executable", {"public.item"}, {}},
        {"public.text", {"public.data", "public.content"}, {}},
        {"public.plain-text", {"public.text"}, {"txt", "text"}},
        {"public.utf8-plain-text", {"public.plain-text"}, {}},
        {"public.log", {"public.plain-text"}, {"log"}},
        {"net.daringfireball.markdown", {"public.plain-text"}, {"md", "markdown"}},
        {"public.comma-separated-values-text", {"public.plain-text"}, {"csv"}},
        {"public.rtf", {"public.text"}, {"rtf"}},
        {"public.html", {"public.text"}, {"html", "htm"}},
        {"public.xml", {"public.text"}, {"xml"}},
        {"public.json", {"public.text"}, {"json"}},
        {"public.yaml", {"public.text"}, {"yaml", "yml"}},
        {"public.source-code", {"public.plain-text"}, {}},
        {"public.c-source", {"public.source-code"}, {"c"}},
        {"public.c-header", {"public.source-code"}, {"h"}},
        {"public.c-plus-plus-source", {"public.source-code"}, {"cpp", "cc", "cxx"}},
        {"public.c-plus-plus-header", {"public.source-code"}, {"hpp", "hh", "hxx"}},
        {"public.swift-source", {"public.source-code"}, {"swift"}},
        {"public.script", {"public.source-code"}, {}},
        {"public.shell-script", {"public.script"}, {"sh", "bash", "zsh"}},
        {"public.python-script", {"public.script"}, {"py"}},
        {"com.netscape.javascript-source", {"public.source-code"}, {"js", "mjs"}},
        {"public.image", {"public.data", "public.content"}, {}},
        {"public.jpeg", {"public.image"}, {"jpg", "jpeg"}},
        {"public.png", {"public.image"}, {"png"}},
        {"public.tiff", {"public.image"}, {"tif", "tiff"}},
        {"com.compuserve.gif", {"public.image"}, {"gif"}},
        {"public.heic", {"public.image"}, {"heic"}},
        {"public.svg-image", {"public.image", "public.xml"}, {"svg"}},
        {"public.audiovisual-content", {"public.data", "public.content"}, {}},
        {"public.movie", {"public.audiovisual-content"}, {}},
        {"public.mpeg-4", {"public.movie"}, {"mp4"}},
        {"com.apple.quicktime-movie", {"public.movie"}, {"mov"}},
        {"public.audio", {"public.audiovisual-content"}, {}},
        {"public.mp3", {"public.audio"}, {"mp3"}},
        {"public.mpeg-4-audio", {"public.audio"}, {"m4a"}},
        {"com.microsoft.waveform-audio", {"public.audio"}, {"wav"}},
        {"com.adobe.pdf", {"public.data", "public.composite-content"}, {"pdf"}},
        {"public.archive", {"public.data"}, {}},
        {"public.zip-archive", {"public.archive"}, {"zip"}},
        {"org.gnu.gnu-zip-archive", {"public.archive"}, {"gz", "tgz"}},
        {"public.tar-archive", {"public.archive"}, {"tar"}},
        {"org.7-zip.7-zip-archive", {"public.archive"}, {"7z"}},
        {"public.disk-image", {"public.archive"}, {"iso", "img"}},
        {"com.apple.disk-image-udif", {"public.disk-image"}, {"dmg"}},
        {"public.database", {"public.data"}, {"db", "sqlite", "sqlite3"}},
        {"org.openxmlformats.wordprocessingml.document", {"public.data", "public.composite-content"}, {"docx"}},
        {"org.openxmlformats.spreadsheetml.sheet", {"public.data", "public.composite-content"}, {"xlsx"}},
        {"org.openxmlformats.presentationml.presentation", {"public.data", "public.composite-content"}, {"pptx"}},
    };
    return entries;
}

// A linear search that compares the whole text, case included: "public.item" gives 0,
// "Public.Item" gives nothing.
std::optional<std::size_t> indexOf(std::string_view identifier) {
    const auto& entries = table();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (identifier == entries[i].identifier) return i;
    return std::nullopt;
}

// An identifier without a row would dereference an empty optional, so a name used here or as a
// parent needs its row in the table first.
UniformType fixed(std::string_view identifier) {
    // Only the table's own identifiers come here.
    return *UniformType::withIdentifier(identifier);
}

std::string lower(std::string_view text) {
    std::string result(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char holds for bytes above 127 where char is signed.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

} // namespace

std::optional<UniformType> UniformType::withIdentifier(std::string_view identifier) {
    const auto index = indexOf(identifier);
    if (!index) return std::nullopt;
    return UniformType(*index);
}

// With the default `conformingTo`, "JPG" is lowered to "jpg", matches public.jpeg, and passes
// because its parent public.image has public.data as a parent. Asked to conform to
// public.plain-text, the same extension gives nothing. ".jpg" matches no row, because the dot is
// not part of an extension.
std::optional<UniformType> UniformType::withFilenameExtension(std::string_view extension,
                                                              const UniformType& conformingTo) {
    const auto wanted = lower(extension);
    if (wanted.empty()) return std::nullopt;
    const auto& entries = table();
    // A row that has the extension but does not conform is passed over and the search goes on, so
    // a later row with the same extension can still answer.
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (const char* candidate : entries[i].extensions)
            if (wanted == candidate && UniformType(i).conformsTo(conformingTo)) return UniformType(i);
    return std::nullopt;
}

// These look their row up by name on each call instead of holding a number, so rows can be added
// or moved in the table without touching them.
UniformType UniformType::item() { return fixed("public.item"); }
UniformType UniformType::data() { return fixed("public.data"); }
UniformType UniformType::directory() { return fixed("public.directory"); }
UniformType UniformType::folder() { return fixed("public.folder"); }
UniformType UniformType::symbolicLink() { return fixed("public.symlink"); }
UniformType UniformType::package() { return fixed("public.package"); }
UniformType UniformType::plainText() { return fixed("public.plain-text"); }
UniformType UniformType::image() { return fixed("public.image"); }

const std::string& UniformType::identifier() const {
    // Built once, in the table's order, so that index_ fits both lists. Being static, the strings
    // outlive each UniformType, and the returned reference stays good after the object it was
    // asked of is gone.
    static const std::vector<std::string> identifiers = [] {
        std::vector<std::string> all;
        for (const auto& entry : table()) all.emplace_back(entry.identifier);
        return all;
    }();
    return identifiers[index_];
}

// Depth first through all parents. For public.svg-image and public.xml, the branch through
// public.image climbs to public.item without a match, then the second parent matches. A type
// conforms to itself, but never to its own descendants.
bool UniformType::conformsTo(const UniformType& other) const {
    if (index_ == other.index_) return true;
    for (const char* parent : table()[index_].parents)
        if (fixed(parent).conformsTo(other)) return true;
    return false;
}

// Returns copies in the row's order, and an empty list for a type that no extension names, such as
// public.folder.
std::vector<std::string> UniformType::filenameExtensions() const {
    std::vector<std::string> extensions;
    for (const char* extension : table()[index_].extensions) extensions.emplace_back(extension);
    return extensions;
}

} // namespace vornhale::fp
