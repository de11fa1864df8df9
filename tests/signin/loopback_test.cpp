#include "signin/loopback.hpp"

#include <string>

#include <gtest/gtest.h>

namespace stelvane::signin::loopback {
namespace {

// A request whose line is exactly at the limit is read, and none of its prefixes
// is refused on the way (a carriage return at the end of a prefix may be the
// start of the line's end).
TEST(LoopbackRequest, ALineAtTheLimitIsReadWhateverTheBytesArriveIn) {
  Limits limits;
  limits.request_line = 40;
  const std::string line = "GET /callback?code=abc&state=s HTTP/1.1";
  std::string target = line;
  target.insert(target.find(" HTTP"), limits.request_line - line.size(), 'x');
  ASSERT_EQ(target.size(), limits.request_line);
  const std::string request = target + "\r\nHost: localhost:8085\r\n\r\n";
  ASSERT_EQ(parse_request(request, limits).kind, Parsed::Kind::Complete);
  for (std::size_t cut = 0; cut < request.size(); ++cut)
    EXPECT_NE(parse_request(request.substr(0, cut), limits).kind, Parsed::Kind::Refused) << cut;

  // One byte more is refused as soon as it is seen.
  const std::string longer = target + "y";
  const Parsed refused = parse_request(longer, limits);
  EXPECT_EQ(refused.kind, Parsed::Kind::Refused);
  EXPECT_EQ(refused.status, 414);
}

}  // namespace
}  // namespace stelvane::signin::loopback
