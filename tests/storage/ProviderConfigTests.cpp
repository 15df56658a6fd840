/*
 * Checks the provider kinds and the provider configuration record, above all their way to JSON and
 * back. Writing a record and reading it again must give an equal one. Reading ignores unknown keys
 * but throws JsonFormatError when a field is missing or has the wrong type. The tests on equality
 * start from one shared sample and change a field at a time.
 */
#include "storage/ProviderConfig.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/JsonFields.hpp"

namespace vornhale {
namespace {

using nlohmann::json;

TEST(ProviderKindTest, TextValuesInOrder) {
    std::vector<std::string> texts;
    for (ProviderKind kind : allProviderKinds) texts.push_back(toString(kind));
    // toJson writes these texts, so a changed one would make records already written unreadable.
    EXPECT_EQ(texts, (std::vector<std::string>{"s3", "webdav", "sftp", "googleDrive", "oneDrive", "localFolder"}));
    for (ProviderKind kind : allProviderKinds) EXPECT_EQ(providerKindFromString(toString(kind)), kind);
}

TEST(ProviderKindTest, FromTextIsExact) {
    EXPECT_EQ(providerKindFromString("s3"), ProviderKind::s3);
    // Case and blanks count: a near match is refused, not tidied up.
    for (const char* text : {"S3", "s3 ", " s3", "", "GoogleDrive", "googledrive", "local"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(providerKindFromString(text).has_value());
    }
    EXPECT_EQ(providerKindFromJson(json("oneDrive")), ProviderKind::oneDrive);
    // The plain text lookup answers an unknown kind with an empty optional. Reading from JSON
    // throws instead, for an unknown text and a number alike.
    EXPECT_THROW(providerKindFromJson(json("ftp")), JsonFormatError);
    EXPECT_THROW(providerKindFromJson(json(3)), JsonFormatError);
    EXPECT_EQ(toJson(ProviderKind::googleDrive), json("googleDrive"));
}

ProviderConfig sample() {
    return ProviderConfig{.id = "B2F1",
                          .kind = ProviderKind::sftp,
                          .name = "Home server",
                          .settings = {{"host", "nas.local"}, {"user", "kim"}}};
}

TEST(ProviderConfigTest, SecretNameJoinsIdAndField) {
    EXPECT_EQ(sample().secretName("password"), "B2F1.password");
    // The field name is neither checked nor trimmed, so an empty one leaves the dot at the end.
    EXPECT_EQ(sample().secretName(""), "B2F1.");
    EXPECT_EQ(sample().secretName(" key "), "B2F1. key ");
}

TEST(ProviderConfigTest, JsonRoundTrip) {
    const json written = toJson(sample());
    EXPECT_EQ(written, json::parse(R"({"id":"B2F1","kind":"sftp","name":"Home server",
                                      "settings":{"host":"nas.local","user":"kim"}})"));
    EXPECT_EQ(providerConfigFromJson(written), sample());

    ProviderConfig bare{.id = "x", .kind = ProviderKind::localFolder, .name = "", .settings = {}};
    const json bareJson = toJson(bare);
    // Empty settings are still written, because a record without that key is refused on reading.
    ASSERT_TRUE(bareJson.contains("settings"));
    EXPECT_TRUE(bareJson["settings"].is_object());
    EXPECT_EQ(bareJson["settings"].size(), 0u);
    EXPECT_EQ(providerConfigFromJson(json::parse(R"({"id":"x","kind":"localFolder","name":"","settings":{}})")), bare);
}

TEST(ProviderConfigTest, UnknownKeysAreIgnored) {
    auto config = providerConfigFromJson(
        json::parse(R"({"id":"a","kind":"s3","name":"n","settings":{"bucket":"b"},"colour":"red"})"));
    EXPECT_EQ(config.settings, (std::map<std::string, std::string>{{"bucket", "b"}}));
}

TEST(ProviderConfigTest, MalformedRecordsFailAsAWhole) {
    // One bad field is enough to refuse the record. Values in settings must be text, so the number
    // 22 fails just as null does.
    const std::vector<std::string> bad = {
        R"({"kind":"s3","name":"n","settings":{}})",
        R"({"id":"a","name":"n","settings":{}})",
        R"({"id":"a","kind":"s3","settings":{}})",
        R"({"id":"a","kind":"s3","name":"n"})",
        R"({"id":null,"kind":"s3","name":"n","settings":{}})",
        R"({"id":1,"kind":"s3","name":"n","settings":{}})",
        R"({"id":"a","kind":"S3","name":"n","settings":{}})",
        R"({"id":"a","kind":"ftp","name":"n","settings":{}})",
        R"({"id":"a","kind":"s3","name":false,"settings":{}})",
        R"({"id":"a","kind":"s3","name":"n","settings":[]})",
        R"({"id":"a","kind":"s3","name":"n","settings":{"port":22}})",
        R"({"id":"a","kind":"s3","name":"n","settings":{"port":null}})",
        R"(["a"])",
        R"("config")",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(providerConfigFromJson(json::parse(text)), JsonFormatError);
    }
}

TEST(ProviderConfigTest, EqualityIsFieldByFieldWithCanonicalText) {
    ProviderConfig a = sample();
    ProviderConfig b = sample();
    EXPECT_EQ(a, b);
    b.settings["user"] = "kit";
    EXPECT_NE(a, b);
    b = sample();
    b.kind = ProviderKind::s3;
    EXPECT_NE(a, b);

    ProviderConfig composed = sample();
    // The bytes c3 a9 are one accented letter, while an e followed by cc 81 is a plain letter with
    // a combining accent. Both stand for the same text, so the records are equal although their
    // bytes differ, in the name and in a setting.
    composed.name = "Caf\xc3\xa9";
    composed.settings["path"] = "/Volumes/\xc3\xa9t\xc3\xa9";
    ProviderConfig decomposed = sample();
    decomposed.name = "Cafe\xcc\x81";
    decomposed.settings["path"] = "/Volumes/e\xcc\x81t\xc3\xa9";
    EXPECT_EQ(composed, decomposed);
    // Without the accent the text really differs, so equality does not just ignore accents.
    decomposed.name = "Cafe";
    EXPECT_NE(composed, decomposed);
}

} // namespace
} // namespace vornhale
