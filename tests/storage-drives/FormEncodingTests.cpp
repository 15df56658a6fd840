/*
 * Checks that names go out as they are while values are percent-encoded, with a space as %20 and
 * not as a plus sign.
 */
#include "storage-drives/FormEncoding.hpp"

#include <gtest/gtest.h>

namespace vornhale::drives {
namespace {

TEST(FormEncoding, KeepsOrderAndNameDollarsAndEncodesEverythingReservedInValues) {
    EXPECT_EQ(formEncoded({}), "");
    EXPECT_EQ(formEncoded({{"$select", "id,name"}, {"q", "a b+c"}, {"x@y", "$@/:~"}}),
              "$select=id%2Cname&q=a%20b%2Bc&x@y=%24%40%2F%3A~");
    EXPECT_EQ(formEncoded({{"grant_type", "refresh_token"}, {"refresh_token", "r/1"}, {"client_id", "c"}, {"client_secret", "s=s"}}),
              "grant_type=refresh_token&refresh_token=r%2F1&client_id=c&client_secret=s%3Ds");
    // The two UTF-8 bytes of one character are encoded one by one.
    EXPECT_EQ(formEncoded({{"name", "\xC3\xA9"}}), "name=%C3%A9");
}

} // namespace
} // namespace vornhale::drives
