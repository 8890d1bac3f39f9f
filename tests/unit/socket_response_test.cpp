/*
 * Checks the text that SocketResponse::ToString makes of a return code and a message, comparing
 * whole strings case by case.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/socket/socket_server.h"

using orv::common::SocketResponse;

namespace {

struct ReplyCase {
    const char* name;
    // The inner braces of a case fill the return code first, then the message.
    SocketResponse response;
    std::string text;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class SocketResponseTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(SocketResponseTest, ReplyTextHasNoBracesSpacesOrEscaping) {
    EXPECT_EQ(GetParam().response.ToString(), GetParam().text);
}

// The message goes between its quotes unchanged: in the third case its own quotes, backslash and
// line feed come out as they went in. An empty message still leaves a pair of quotes.
INSTANTIATE_TEST_SUITE_P(Replies, SocketResponseTest,
                         testing::Values(ReplyCase{"EmptyRequestReply",
                                                   {1, "Failed to deserialize command."},
                                                   "\"retCode\":1,\"retMsg\":\"Failed to deserialize command.\""},
                                         ReplyCase{"SuccessWithEmptyText", {0, ""}, "\"retCode\":0,\"retMsg\":\"\""},
                                         ReplyCase{"QuotesBackslashAndLineBreakKept",
                                                   {0, "{\"u\":{\"a\\b\"}}\nx"},
                                                   "\"retCode\":0,\"retMsg\":\"{\"u\":{\"a\\b\"}}\nx\""},
                                         ReplyCase{
                                             "NegativeCodeInDecimal", {-12, "x"}, "\"retCode\":-12,\"retMsg\":\"x\""}));

}  // namespace
