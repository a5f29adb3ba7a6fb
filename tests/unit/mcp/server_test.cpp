// The JSON-RPC side of the MCP server, driven with lines as a client writes them.
#include "mcp/server.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiv::mcp {
namespace {

Tool echo_tool() {
    Tool tool;
    tool.name = "echo";
    tool.title = "Echo";
    tool.description = "Returns its text.";
    tool.input_schema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
    tool.output_schema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
    tool.read_only = true;
    tool.call = [](const Json& arguments) {
        std::string text = arguments.value("text", "");
        return ToolResult{text, Json{{"text", text}}, false};
    };
    return tool;
}

Tool throwing_tool() {
    Tool tool;
    tool.name = "boom";
    tool.title = "Boom";
    tool.description = "Always throws.";
    tool.input_schema = Json::parse(R"({"type":"object"})");
    tool.call = [](const Json&) -> ToolResult { throw std::runtime_error("disk on fire"); };
    return tool;
}

class ServerTest : public ::testing::Test {
protected:
    Server server{"qiv", "9.9.9", {echo_tool(), throwing_tool()}};

    /// The parsed answer to one line; null when the server stays silent.
    Json answer(std::string_view line) {
        auto text = server.handle_line(line);
        if (!text) {
            return nullptr;
        }
        EXPECT_EQ(text->find('\n'), std::string::npos) << "an answer must be one line";
        return Json::parse(*text);
    }

    Json initialize(std::string_view version) {
        return answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                      std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    }
};

TEST_F(ServerTest, InitializeAgreesOnTheClientsRevisionWhenKnownElseOurLatest) {
    struct Case {
        std::string asked;
        std::string agreed;
    };
    for (const Case& c : std::vector<Case>{{"2025-11-25", "2025-11-25"},
                                           {"2025-06-18", "2025-06-18"},
                                           {"2025-03-26", "2025-03-26"},
                                           {"2024-11-05", "2024-11-05"},
                                           {"2099-01-01", "2025-11-25"},
                                           {"1.0", "2025-11-25"}}) {
        Json response = initialize(c.asked);
        ASSERT_TRUE(response.contains("result")) << response.dump();
        EXPECT_EQ(response["id"], 1);
        EXPECT_EQ(response["result"]["protocolVersion"], c.agreed) << c.asked;
        EXPECT_EQ(response["result"]["serverInfo"]["name"], "qiv");
        EXPECT_EQ(response["result"]["serverInfo"]["version"], "9.9.9");
        EXPECT_TRUE(response["result"]["capabilities"].contains("tools"));
    }
}

TEST_F(ServerTest, LifecycleNotificationsArePingAndToolsList) {
    initialize("2025-06-18");
    EXPECT_TRUE(answer(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").is_null());
    EXPECT_TRUE(server.client_initialized());

    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
              Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));

    Json tools = answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})")["result"]["tools"];
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["name"], "echo");
    EXPECT_EQ(tools[0]["inputSchema"]["type"], "object");
    EXPECT_EQ(tools[0]["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(tools[1]["annotations"]["readOnlyHint"], false);
    EXPECT_TRUE(tools[0].contains("outputSchema"));
    EXPECT_FALSE(tools[1].contains("outputSchema"));
}

TEST_F(ServerTest, OlderRevisionsGetOnlyWhatTheyKnow) {
    initialize("2024-11-05");
    Json tool = answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")["result"]["tools"][0];
    EXPECT_FALSE(tool.contains("annotations"));
    EXPECT_FALSE(tool.contains("outputSchema"));
    EXPECT_FALSE(tool.contains("title"));
    Json result =
        answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})")
            ["result"];
    EXPECT_FALSE(result.contains("structuredContent"));
    EXPECT_EQ(result["content"][0]["text"], "x");
}

TEST_F(ServerTest, ToolCallsGiveTextStructuredContentAndErrorsAsResults) {
    initialize("2025-11-25");
    Json ok = answer(
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"h\u00e9"}}})");
    EXPECT_EQ(ok["result"]["content"], Json::parse(R"([{"type":"text","text":"hé"}])"));
    EXPECT_EQ(ok["result"]["structuredContent"], Json::parse(R"({"text":"hé"})"));
    EXPECT_EQ(ok["result"]["isError"], false);

    // No arguments at all is an empty object.
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})")["result"]["isError"],
              false);

    // A tool that throws is a failed call, not a failed server.
    Json failed = answer(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"boom","arguments":{}}})");
    EXPECT_EQ(failed["result"]["isError"], true);
    EXPECT_NE(failed["result"]["content"][0]["text"].get<std::string>().find("disk on fire"), std::string::npos);
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":6,"method":"ping"})")["result"], Json::object());
}

TEST_F(ServerTest, EachErrorCodeWithTheRequestsId) {
    struct Case {
        std::string line;
        int code;
        Json id;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", kMethodNotFound, 1},
             {R"({"jsonrpc":"2.0","id":"s","method":"no/such"})", kMethodNotFound, "s"},
             {R"({"jsonrpc":"2.0","id":1,"method":"tools/list)", kParseError, nullptr},
             {"not json at all", kParseError, nullptr},
             {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} trailing", kParseError, nullptr},
             {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", kParseError, nullptr},
             {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", kInvalidParams, 1},
             {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":5}})", kInvalidParams, 1},
             {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", kInvalidParams, 1},
             {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})", kInvalidParams, 1},
             {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
              kInvalidParams, 1},
             {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", kInvalidParams, 1},
             {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kInvalidRequest, 1},
             {R"({"id":1,"method":"ping"})", kInvalidRequest, 1},
             {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest, 1},
             {R"({"jsonrpc":"2.0","id":1,"method":7})", kInvalidRequest, 1},
             {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest, nullptr},
             {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest, nullptr},
             {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
             {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", kInvalidRequest, 1},
             {R"("just a string")", kInvalidRequest, nullptr},
             {R"(42)", kInvalidRequest, nullptr},
             {R"([])", kInvalidRequest, nullptr},
         }) {
        Json response = answer(c.line);
        ASSERT_TRUE(response.is_object()) << c.line;
        EXPECT_EQ(response["jsonrpc"], "2.0") << c.line;
        EXPECT_EQ(response["id"], c.id) << c.line;
        EXPECT_EQ(response["error"]["code"], c.code) << c.line << " -> " << response.dump();
        EXPECT_TRUE(response["error"]["message"].is_string());
        EXPECT_FALSE(response.contains("result"));
    }
    // After all of that the server still answers.
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":9,"method":"ping"})")["result"], Json::object());
}

TEST_F(ServerTest, NotificationsResponsesAndBlankLinesAreNeverAnswered) {
    for (std::string_view line : {
             R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
             R"({"jsonrpc":"2.0","method":"no/such/notification"})",
             R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"nope"}})",
             R"({"jsonrpc":"2.0","method":"ping","params":"bad"})",
             R"({"jsonrpc":"1.0","method":"ping"})",
             R"({"jsonrpc":"2.0","id":7,"result":{}})",
             R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"x"}})",
             "",
             "   \r",
         }) {
        EXPECT_FALSE(server.handle_line(line).has_value()) << line;
    }
}

TEST_F(ServerTest, BatchesAreAnsweredElementByElement) {
    Json responses = answer(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                            R"({"jsonrpc":"2.0","id":2,"method":"nope"},)"
                            R"(17])");
    ASSERT_TRUE(responses.is_array()) << responses.dump();
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0]["result"], Json::object());
    EXPECT_EQ(responses[1]["error"]["code"], kMethodNotFound);
    EXPECT_EQ(responses[2]["error"]["code"], kInvalidRequest);
    // A batch of notifications only gets no answer at all.
    EXPECT_TRUE(answer(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])").is_null());
}

TEST_F(ServerTest, TextThatIsNotUtf8NeverBreaksTheAnswer) {
    Tool bad_text;
    bad_text.name = "bad";
    bad_text.input_schema = Json::parse(R"({"type":"object"})");
    bad_text.call = [](const Json&) { return ToolResult{"caf\xe9", Json{{"name", "caf\xe9"}}, false}; };
    Server server_with_bad_text("qiv", "1", {bad_text});
    auto line = server_with_bad_text.handle_line(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bad"}})");
    ASSERT_TRUE(line.has_value());
    Json response = Json::parse(*line);
    EXPECT_EQ(response["result"]["content"][0]["text"], "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace qiv::mcp
