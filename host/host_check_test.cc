#include "host_check.h"

#include <gtest/gtest.h>

namespace kolvhost {
namespace {

struct HostCase {
  const char* listen;
  std::vector<std::string> extra;
  const char* header;
  bool host_ok;    // as a Host header
  bool origin_ok;  // "http://" + header as an Origin
};

class HostCheckTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostCheckTest, Decides) {
  const HostCase& c = GetParam();
  HostCheck check(c.listen, 8080, c.extra);
  EXPECT_EQ(check.HostAllowed(c.header), c.host_ok) << c.header;
  EXPECT_EQ(check.OriginAllowed(std::string("http://") + c.header), c.origin_ok) << c.header;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostCheckTest,
    ::testing::Values(
        HostCase{"127.0.0.1", {}, "127.0.0.1:8080", true, true},
        HostCase{"127.0.0.1", {}, "LOCALHOST:8080", true, true},
        HostCase{"127.0.0.1", {}, "[::1]:8080", true, true},
        HostCase{"127.0.0.1", {}, "localhost", false, false},  // port 80
        HostCase{"127.0.0.1", {}, "localhost:8081", false, false},
        HostCase{"127.0.0.1", {}, "localhost.evil.example:8080", false, false},
        HostCase{"127.0.0.1", {}, "127.0.0.1:8080@evil", false, false},
        HostCase{"127.0.0.1", {}, "127.0.0.1:08080x", false, false},
        HostCase{"127.0.0.1", {}, "", false, false},
        HostCase{"10.0.1.1", {}, "10.0.1.1:8080", true, true},
        HostCase{"10.0.1.1", {}, "localhost:8080", false, false},  // not a loopback bind
        HostCase{"10.0.1.1", {"127.0.0.1:9000"}, "127.0.0.1:9000", true, true},
        HostCase{"10.0.1.1", {"router.lan"}, "router.lan:8080", true, true},
        HostCase{"10.0.1.1", {"router.lan"}, "router.lan:9000", false, false},
        HostCase{"::1", {}, "[::1]:8080", true, true},
        HostCase{"fd00::1", {}, "[FD00::1]:8080", true, true}));

TEST(HostCheckOriginTest, RefusesOtherSchemesAndNull) {
  HostCheck check("127.0.0.1", 8080, {});
  EXPECT_TRUE(check.OriginAllowed("http://127.0.0.1:8080/"));
  EXPECT_FALSE(check.OriginAllowed("https://127.0.0.1:8080"));
  EXPECT_FALSE(check.OriginAllowed("null"));
  EXPECT_FALSE(check.OriginAllowed("http://127.0.0.1:8080/path"));
}

TEST(HostCheckOriginTest, UnderTlsOriginsAreHttpsAndTheDefaultPortIs443) {
  HostCheck check("10.0.1.1", 443, {}, "https");
  EXPECT_TRUE(check.OriginAllowed("https://10.0.1.1"));
  EXPECT_TRUE(check.OriginAllowed("https://10.0.1.1:443"));
  EXPECT_FALSE(check.OriginAllowed("http://10.0.1.1:443"));
  EXPECT_TRUE(check.HostAllowed("10.0.1.1"));
}

}  // namespace
}  // namespace kolvhost
