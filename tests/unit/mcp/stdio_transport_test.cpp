// The line transport: every line gets its answer in order, whatever is in it,
// and the server runs until end of input.
#include "mcp/stdio_transport.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiv::mcp {
namespace {

/// Feeds `input` through serve_lines and returns what was written.
std::vector<std::string> serve(const std::string& input, std::size_t max_line_bytes = kMaxLineBytes) {
    std::FILE* in = std::tmpfile();
    EXPECT_NE(in, nullptr);
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    Server server("qiv", "1", {});
    std::vector<std::string> written;
    serve_lines(
        in, [&](std::string_view line) { return server.handle_line(line); },
        [&](std::string_view line) { written.emplace_back(line); }, max_line_bytes);
    std::fclose(in);
    return written;
}

int error_code(const std::string& line) { return Json::parse(line)["error"]["code"].get<int>(); }

TEST(StdioTransportTest, AnswersEveryRequestLineInOrderThroughGarbageAndEndsAtEndOfInput) {
    std::string input;
    input += R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    input += "garbage\n";
    input += std::string("\x00\x01\x1a\xff", 4) + "\n";  // NUL, Ctrl-Z and a stray byte end nothing
    input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    input += "\n";
    input += R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])" "\r\n";
    input += R"({"jsonrpc":"2.0","id":3,"method":"ping"})";  // no final line feed
    auto written = serve(input);
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(written[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(error_code(written[1]), kParseError);
    EXPECT_EQ(error_code(written[2]), kParseError);
    EXPECT_EQ(written[3].front(), '[');
    EXPECT_EQ(Json::parse(written[3])[0]["id"], 2);
    EXPECT_EQ(Json::parse(written[4])["id"], 3);
}

TEST(StdioTransportTest, AnOverlongLineIsRefusedAndTheNextOneServed) {
    std::string input = std::string(100, 'x') + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n";
    auto written = serve(input, 64);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(error_code(written[0]), kInvalidRequest);
    EXPECT_EQ(Json::parse(written[1])["id"], 1);
}

TEST(StdioTransportTest, EmptyInputEndsWithoutAWord) { EXPECT_TRUE(serve("").empty()); }

}  // namespace
}  // namespace qiv::mcp
