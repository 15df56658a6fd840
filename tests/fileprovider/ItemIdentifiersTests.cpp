/*
 * Checks two translations: between numeric item ids and identifier strings, and from thrown
 * failures to the fp::Error that is handed over. The identifier tests go through both directions
 * and the inputs that must be refused. The error tests throw inside a helper that catches and maps
 * the exception, then compare domain, code and description with a table row. Separate tests cover
 * what the table cannot show: the missing item's identifier, the effect of a stop request, and
 * thrown values that are not exceptions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/engine/EngineError.hpp"
#include "fileprovider/ItemIdentifiers.hpp"
#include "fileprovider/ReplicaError.hpp"
#include "storage/ProviderError.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {
namespace {

using fp::ErrorDomain;

// The root and the trash have the ids 0 and -1 but are reached only by their own identifiers, so
// the digits "0" and any negative number are refused. One leading plus is accepted, blanks are
// not, and a number one past INT64_MAX is refused instead of wrapping. The working set has no id
// at all.
TEST(ItemIdentifiers, ReadsTheIdOfEveryIdentifierAndRefusesTheRest) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"12", 12},
        {"+12", 12},
        {"1", 1},
        {"9223372036854775807", INT64_MAX},
        {fp::rootContainerItemIdentifier, 0},
        {fp::trashContainerItemIdentifier, -1},
        {"0", std::nullopt},
        {"-3", std::nullopt},
        {"-0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"+-12", std::nullopt},
        {"--12", std::nullopt},
        {"0x1f", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {fp::workingSetItemIdentifier, std::nullopt},
    };
    // The quotes in the message make an empty text or a stray blank visible.
    for (const auto& [text, id] : cases) EXPECT_EQ(itemID(text), id) << "'" << text << "'";
}

TEST(ItemIdentifiers, NamesIdsAsTheSystemKnowsThem) {
    EXPECT_EQ(itemIdentifier(7), "7");
    EXPECT_EQ(itemIdentifier(INT64_MAX), "9223372036854775807");
    EXPECT_EQ(itemIdentifier(0), fp::rootContainerItemIdentifier);
    EXPECT_EQ(itemIdentifier(-1), fp::trashContainerItemIdentifier);
    // The round trip holds starting from an id. It need not hold from text: "+12" reads as 12,
    // which is written as "12".
    for (const std::int64_t id : {1, 42, 123456789})
        EXPECT_EQ(itemID(itemIdentifier(id)), id);
}

struct Expected {
    ErrorDomain domain;
    int code;
    // None: the code's usual text (empty user info).
    std::optional<std::string> description;
};

struct Row {
    std::string name;
    // Has to throw; mapped treats a normal return as a mistake in the test.
    std::function<void()> fail;
    Expected expected;
};

// A default stop token has no stop state and never reports a request, so callers that pass none
// get the plain mapping.
fp::Error mapped(const std::function<void()>& fail, std::stop_token stop = {}) {
    try {
        fail();
    } catch (const std::exception& e) {
        return fileProviderError(e, stop);
    }
    // Stands outside the try block, so this error is not caught and mapped like the failure under
    // test.
    throw std::logic_error("the case did not fail");
}

// An empty expected description is replaced by the usual text for that domain and code, so such a
// row also proves that the failure's own message was not passed on.
void expectMapped(const fp::Error& error, const Expected& expected, const std::string& name) {
    EXPECT_EQ(error.domain(), expected.domain) << name;
    EXPECT_EQ(error.code(), expected.code) << name;
    EXPECT_EQ(error.description(),
              expected.description.value_or(fp::Error::usualDescription(expected.domain, expected.code)))
        << name;
}

TEST(FileProviderError, HandsEveryFailureOverAsItsRowSays) {
    const auto paused = EngineError::networkPaused().description();
    // Access and configuration failures share -1000, and failures that may pass share -1004.
    // Missing or damaged content becomes Cocoa 259 with its own text. File provider and Cocoa
    // errors go through unchanged, but a POSIX error is wrapped as Cocoa 4101 like everything
    // without a row of its own, keeping its description.
    const std::vector<Row> rows = {
        {"not empty", [] { throw ReplicaError::notEmpty(4); }, {ErrorDomain::fileProvider, -1007, std::nullopt}},
        {"unauthorized", [] { throw ProviderError::unauthorized("no key"); },
         {ErrorDomain::fileProvider, -1000, std::nullopt}},
        {"invalid configuration", [] { throw ProviderError::invalidConfiguration("no bucket"); },
         {ErrorDomain::fileProvider, -1000, std::nullopt}},
        {"rate limited", [] { throw ProviderError::rateLimited(3.0); },
         {ErrorDomain::fileProvider, -1004, std::nullopt}},
        {"unavailable", [] { throw ProviderError::unavailable("down"); },
         {ErrorDomain::fileProvider, -1004, std::nullopt}},
        {"quota", [] { throw ProviderError::quotaExceeded(); }, {ErrorDomain::fileProvider, -1003, std::nullopt}},
        {"content missing", [] { throw EngineError::contentMissing("a/b.txt"); },
         {ErrorDomain::cocoa, 259, EngineError::contentMissing("a/b.txt").description()}},
        {"content damaged", [] { throw EngineError::contentDamaged("c.bin"); },
         {ErrorDomain::cocoa, 259, EngineError::contentDamaged("c.bin").description()}},
        {"not found", [] { throw ProviderError::notFound(); },
         {ErrorDomain::cocoa, 259, ProviderError::notFound().description()}},
        {"storage unavailable", [] { throw EngineError::storageUnavailable("No storage answers."); },
         {ErrorDomain::fileProvider, -1004, std::nullopt}},
        {"network paused", [] { throw EngineError::networkPaused(); }, {ErrorDomain::fileProvider, -1004, paused}},
        {"cancelled", [] { throw OperationCancelled(); }, {ErrorDomain::cocoa, 3072, std::nullopt}},
        {"file provider error as it is", [] { throw fp::Error::fileProvider(-1005, "gone away"); },
         {ErrorDomain::fileProvider, -1005, "gone away"}},
        {"cocoa error as it is", [] { throw fp::Error::cocoa(4, "no such file"); }, {ErrorDomain::cocoa, 4, "no such file"}},
        {"posix error", [] { throw fp::Error::posix(60); },
         {ErrorDomain::cocoa, 4101, fp::Error::posix(60).description()}},
        {"provider other", [] { throw ProviderError::other("the server said no"); },
         {ErrorDomain::cocoa, 4101, ProviderError::other("the server said no").description()}},
        {"collision", [] { throw ReplicaError::collision(ItemRecord(3, 0, "a", ItemRecord::Kind::file, "", 0)); },
         {ErrorDomain::cocoa, 4101, ReplicaError::collision(ItemRecord(3, 0, "a", ItemRecord::Kind::file, "", 0)).description()}},
        {"unknown content", [] { throw ReplicaError::unknownContent(); },
         {ErrorDomain::cocoa, 4101, ReplicaError::unknownContent().description()}},
        {"anything else", [] { throw std::runtime_error("disk on fire"); }, {ErrorDomain::cocoa, 4101, "disk on fire"}},
    };
    for (const auto& row : rows) expectMapped(mapped(row.fail), row.expected, row.name);
}

TEST(FileProviderError, NamesTheMissingItemByItsIdentifier) {
    for (const auto& [id, identifier] : std::vector<std::pair<std::int64_t, std::string>>{
             {42, "42"}, {0, fp::rootContainerItemIdentifier}, {-1, fp::trashContainerItemIdentifier}}) {
        // The init-capture copies the structured binding into a member of the lambda, which is
        // then wrapped in a std::function.
        const auto error = mapped([id = id] { throw ReplicaError::noSuchItem(id); });
        EXPECT_TRUE(error.is(ErrorDomain::fileProvider, fp::fileProviderCode::noSuchItem));
        // The error carries the identifier string and not the number, so ids 0 and -1 must come
        // out as the container names.
        EXPECT_EQ(error.nonexistentItemIdentifier(), identifier);
    }
}

TEST(FileProviderError, NetworkPausedArrivesWithTheEnginesMessage) {
    const auto error = mapped([] { throw EngineError::networkPaused(); });
    EXPECT_TRUE(error.is(ErrorDomain::fileProvider, -1004));
    // Spelled out in full because the table compares with EngineError's own description and would
    // follow a change to that text.
    EXPECT_EQ(error.description(),
              "Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.");
}

TEST(FileProviderError, AFailureAfterTheStopWasRequestedIsACancellation) {
    std::stop_source stop;
    // Requested before anything fails, so the mapping sees the stop already in place.
    stop.request_stop();
    // The rows before the cancellation's still decide; the later ones give way to it.
    EXPECT_TRUE(mapped([] { throw std::runtime_error("read interrupted"); }, stop.get_token())
                    .is(ErrorDomain::cocoa, 3072));
    // Would be 4101 without the stop; the provider's unavailable error below keeps -1004 even with
    // it.
    EXPECT_TRUE(mapped([] { throw ProviderError::other("reset"); }, stop.get_token()).is(ErrorDomain::cocoa, 3072));
    EXPECT_TRUE(mapped([] { throw ProviderError::unavailable("down"); }, stop.get_token())
                    .is(ErrorDomain::fileProvider, -1004));
    // The same failure as in the first check but without a token, which shows that the stop
    // request alone made the difference.
    EXPECT_TRUE(mapped([] { throw std::runtime_error("read interrupted"); }).is(ErrorDomain::cocoa, 4101));
}

TEST(FileProviderError, TakesAnyThrownValue) {
    EXPECT_TRUE(fileProviderError(std::make_exception_ptr(ProviderError::quotaExceeded())).is(ErrorDomain::fileProvider, -1003));
    // An int has no what() to read, yet it must still end in the general 4101 error and not
    // escape.
    EXPECT_TRUE(fileProviderError(std::make_exception_ptr(42)).is(ErrorDomain::cocoa, 4101));
    // The mapping used for enumerations agrees with the general one on this failure.
    const auto error = enumerationError(ProviderError::unauthorized());
    EXPECT_TRUE(error.is(ErrorDomain::fileProvider, -1000));
}

} // namespace
} // namespace vornhale
