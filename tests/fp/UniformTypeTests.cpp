/*
 * Checks the table of uniform types: which type a file extension or identifier names, and which
 * broader types it conforms to. Lookups may find nothing, while the base types come from functions
 * that return a type directly. Conformance is followed through several levels and has a direction,
 * from the narrower type to the broader one.
 */
#include <gtest/gtest.h>

#include "fp/UniformType.hpp"

using vornhale::fp::UniformType;

TEST(UniformTypeTests, TypesByExtensionConformToTheirParents) {
    struct Case {
        const char* extension;
        const char* identifier;
        std::vector<const char*> conformsTo;
    };
    // The parents listed are a selection, near and distant ones mixed: C++ source reaches plain
    // text by way of source code, and SVG is both an image and XML. The entry TXT shows that the
    // case of an extension does not matter.
    const std::vector<Case> cases = {
        {"txt", "public.plain-text", {"public.text", "public.data", "public.content", "public.item"}},
        {"TXT", "public.plain-text", {"public.data"}},
        {"md", "net.daringfireball.markdown", {"public.plain-text", "public.data"}},
        {"cpp", "public.c-plus-plus-source", {"public.source-code", "public.plain-text"}},
        {"py", "public.python-script", {"public.script", "public.source-code"}},
        {"jpg", "public.jpeg", {"public.image", "public.data"}},
        {"svg", "public.svg-image", {"public.image", "public.xml", "public.text"}},
        {"mov", "com.apple.quicktime-movie", {"public.movie", "public.audiovisual-content"}},
        {"pdf", "com.adobe.pdf", {"public.data", "public.composite-content"}},
        {"zip", "public.zip-archive", {"public.archive", "public.data"}},
        {"dmg", "com.apple.disk-image-udif", {"public.disk-image", "public.archive"}},
        {"sqlite", "public.database", {"public.data"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const auto type = UniformType::withFilenameExtension(c.extension);
        // Stops the test here when an extension is unknown, as the lines below dereference the
        // type.
        ASSERT_TRUE(type);
        EXPECT_EQ(type->identifier(), c.identifier);
        // A parent added to the table must itself be a known identifier, because the result of its
        // lookup is dereferenced directly.
        for (const char* parent : c.conformsTo) EXPECT_TRUE(type->conformsTo(*UniformType::withIdentifier(parent))) << parent;
        // No file type in the table may pass for a directory.
        EXPECT_FALSE(type->conformsTo(UniformType::directory()));
    }
}

TEST(UniformTypeTests, TheBaseTypesAndWhatTheyConformTo) {
    EXPECT_EQ(UniformType::item().identifier(), "public.item");
    EXPECT_EQ(UniformType::data().identifier(), "public.data");
    EXPECT_EQ(UniformType::directory().identifier(), "public.directory");
    EXPECT_EQ(UniformType::folder().identifier(), "public.folder");
    EXPECT_EQ(UniformType::symbolicLink().identifier(), "public.symlink");
    EXPECT_EQ(UniformType::package().identifier(), "public.package");
    EXPECT_TRUE(UniformType::folder().conformsTo(UniformType::directory()));
    EXPECT_TRUE(UniformType::package().conformsTo(UniformType::directory()));
    // Folder and package are siblings: both are directories, neither is the other.
    EXPECT_FALSE(UniformType::folder().conformsTo(UniformType::package()));
    EXPECT_FALSE(UniformType::directory().conformsTo(UniformType::folder()));
    // A link is an item but has no data of its own, so code that tests for data passes it over.
    EXPECT_FALSE(UniformType::symbolicLink().conformsTo(UniformType::data()));
    EXPECT_TRUE(UniformType::symbolicLink().conformsTo(UniformType::item()));
    EXPECT_FALSE(UniformType::data().conformsTo(UniformType::directory()));
}

TEST(UniformTypeTests, UnknownIdentifiersAndExtensionsNameNoType) {
    EXPECT_FALSE(UniformType::withIdentifier("public.nothing"));
    // Empty text is treated like any unknown name and finds nothing, rather than falling back to a
    // general type.
    EXPECT_FALSE(UniformType::withIdentifier(""));
    EXPECT_FALSE(UniformType::withFilenameExtension("xyz"));
    EXPECT_FALSE(UniformType::withFilenameExtension(""));
    // An extension is only matched among the types that conform to what is asked for.
    EXPECT_FALSE(UniformType::withFilenameExtension("txt", UniformType::image()));
    // The same extension is found once the type asked for is broad enough to include plain text;
    // under image, above, it is not.
    EXPECT_EQ(UniformType::withFilenameExtension("txt", UniformType::item())->identifier(), "public.plain-text");
    // The lookup also works the other way, from a type to its extensions, and their order is part
    // of what is checked.
    EXPECT_EQ(UniformType::plainText().filenameExtensions(), (std::vector<std::string>{"txt", "text"}));
}
