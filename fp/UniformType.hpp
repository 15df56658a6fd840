#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornhale::fp {

// A type from a fixed table: its identifier, the types it conforms to directly and the
// file-name extensions that name it.
class UniformType {
public:
    // The type of an identifier the table holds.
    static std::optional<UniformType> withIdentifier(std::string_view identifier);
    // The first type the extension names (compared without case) that conforms to `conformingTo`.
    static std::optional<UniformType> withFilenameExtension(std::string_view extension,
                                                            const UniformType& conformingTo = data());

    static UniformType item();
    static UniformType data();
    static UniformType directory();
    static UniformType folder();
    static UniformType symbolicLink();
    static UniformType package();
    static UniformType plainText();
    static UniformType image();

    const std::string& identifier() const;
    // Whether the type is `other` or conforms to it through any chain of parents.
    bool conformsTo(const UniformType& other) const;
    std::vector<std::string> filenameExtensions() const;

    bool operator==(const UniformType& other) const { return index_ == other.index_; }

private:
    explicit UniformType(std::size_t index) : index_(index) {}
    std::size_t index_;
};

} // namespace vornhale::fp
