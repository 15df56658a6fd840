/*
 * Checks how a retry delay is read from a header value, against a fixed clock so that the date
 * cases have exact answers.
 */
#include "storage-drives/RetryAfter.hpp"

#include <ctime>

#include <gtest/gtest.h>

namespace vornhale::drives {
namespace {

using namespace std::chrono_literals;

std::string httpDate(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

TEST(RetryAfter, ReadsOnlyPlainDecimalsAndHoldsThemToADay) {
    const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
    struct Case {
        std::optional<std::string> value;
        std::optional<double> seconds;
    };
    // Text that is not a plain decimal or a GMT date gives no value, while a negative number or a
    // past date gives 0. 100000, 400 nines and a date 72 hours ahead are all held to 86,400
    // seconds.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},       {"   ", std::nullopt},  {" 120 ", 120.0},
        {"+7", 7.0},                  {"2.5", 2.5},             {"-5", 0.0},            {"-0.5", 0.0},
        {"inf", std::nullopt},        {"nan", std::nullopt},    {"1e999", std::nullopt}, {"1e3", std::nullopt},
        {"0x10", std::nullopt},       {"soon", std::nullopt},   {"5.", std::nullopt},   {"100000", 86'400.0},
        {std::string(400, '9'), 86'400.0},
        {httpDate(now + 10s), 10.0},  {httpDate(now - 10s), 0.0}, {httpDate(now + 72h), 86'400.0},
        {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(retryAfterDelay(c.value, now), c.seconds) << c.value.value_or("(none)");
}

} // namespace
} // namespace vornhale::drives
