// The JSON-RPC side of the MCP server, driven with lines as a client writes them.
#include "mcp/server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiv::mcp {
namespace {

// Unlike throwing_tool(), this one fills in a title, an output schema and the read-only flag, so
// tests can tell a field the server left out from one the tool never had.
Tool echo_tool() {
    Tool tool;
    tool.name = "echo";
    tool.title = "Echo";
    tool.description = "Returns its text.";
    tool.input_schema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
    tool.output_schema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
    tool.read_only = true;
    tool.call = [](const Json& arguments) {
        // A call without "text" falls back to an empty string, so calling the tool with an empty
        // object succeeds.
        std::string text = arguments.value("text", "");
        // The result holds the text, then the structured content, then the error flag.
        return ToolResult{text, Json{{"text", text}}, false};
    };
    return tool;
}

// Sets neither output_schema nor read_only, so the listing shows what the server makes of a tool
// that leaves them at their defaults.
Tool throwing_tool() {
    Tool tool;
    tool.name = "boom";
    tool.title = "Boom";
    tool.description = "Always throws.";
    tool.input_schema = Json::parse(R"({"type":"object"})");
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void.
    tool.call = [](const Json&) -> ToolResult { throw std::runtime_error("disk on fire"); };
    return tool;
}

// GoogleTest builds a new fixture for each test, so the agreed revision and the initialized state
// never carry over from one test to another.
class ServerTest : public ::testing::Test {
protected:
    // The order matters: the listing tests expect echo at index 0 and boom at index 1.
    Server server{"qiv", "9.9.9", {echo_tool(), throwing_tool()}};

    /// The parsed answer to one line; null when the server stays silent.
    Json answer(std::string_view line) {
        auto text = server.handle_line(line);
        if (!text) {
            return nullptr;
        }
        // Messages are framed by line, so a raw newline inside an answer would split it in two for
        // the client.
        EXPECT_EQ(text->find('\n'), std::string::npos) << "an answer must be one line";
        return Json::parse(*text);
    }

    Json initialize(std::string_view version) {
        // The first raw string ends with the opening quote of the version and the last one starts
        // with its closing quote. The version goes in unescaped, so it must hold no quotes or
        // backslashes.
        return answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                      std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    }
};

// A revision the server knows comes back unchanged. Both a later date (2099-01-01) and something
// that is no date at all (1.0) are answered with 2025-11-25 rather than with an error.
TEST_F(ServerTest, InitializeAgreesOnTheClientsRevisionWhenKnownElseOurLatest) {
    struct Case {
        std::string asked;
        std::string agreed;
    };
    // All cases go through the same server, so this also needs a repeated initialize to be
    // accepted and to agree on the revision afresh.
    for (const Case& c : std::vector<Case>{{"2025-11-25", "2025-11-25"},
                                           {"2025-06-18", "2025-06-18"},
                                           {"2025-03-26", "2025-03-26"},
                                           {"2024-11-05", "2024-11-05"},
                                           {"2099-01-01", "2025-11-25"},
                                           {"1.0", "2025-11-25"}}) {
        Json response = initialize(c.asked);
        // Stops here on an error answer, since indexing a missing key below would yield nulls and
        // hide the real message.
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
    // A notification has no answer to inspect, so its effect is read from the server's own state.
    EXPECT_TRUE(server.client_initialized());

    // The id here is a string and must come back as one, not turned into a number.
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
              Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));

    Json tools = answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})")["result"]["tools"];
    // Must be an ASSERT: the lines below index both elements.
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["name"], "echo");
    EXPECT_EQ(tools[0]["inputSchema"]["type"], "object");
    EXPECT_EQ(tools[0]["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(tools[1]["annotations"]["readOnlyHint"], false);
    EXPECT_TRUE(tools[0].contains("outputSchema"));
    EXPECT_FALSE(tools[1].contains("outputSchema"));
}

// The same tool is listed and called as under newer revisions, but after agreeing on 2024-11-05
// the fields that revision lacks must be gone.
TEST_F(ServerTest, OlderRevisionsGetOnlyWhatTheyKnow) {
    initialize("2024-11-05");
    // Takes echo because it has a title, an output schema and the read-only flag set; their
    // absence can then only come from the server dropping them.
    Json tool = answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")["result"]["tools"][0];
    EXPECT_FALSE(tool.contains("annotations"));
    EXPECT_FALSE(tool.contains("outputSchema"));
    EXPECT_FALSE(tool.contains("title"));
    Json result =
        answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})")
            ["result"];
    // The echo tool returns structured content on every call, so the server must have removed it,
    // while the plain text below still gets through.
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
    // Looks for the exception's message inside the text, leaving the server free to put words
    // around it.
    EXPECT_NE(failed["result"]["content"][0]["text"].get<std::string>().find("disk on fire"), std::string::npos);
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":6,"method":"ping"})")["result"], Json::object());
}

// Checks both the code and the id of each error. The id is echoed when the request was readable
// and its id usable, and is null otherwise.
TEST_F(ServerTest, EachErrorCodeWithTheRequestsId) {
    struct Case {
        std::string line;
        int code;
        Json id;
    };
    // Broken JSON gives a null id even where the text shows "id":1, as nothing of it was parsed.
    // Ids that are objects, fractions or null are refused and answered with null. For ping, array
    // params are invalid params but a string is an invalid request. The \xff row uses an ordinary
    // literal because a raw string would not turn the escape into a byte.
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
        // JSON-RPC allows a result or an error in an answer, never both.
        EXPECT_FALSE(response.contains("result"));
    }
    // After all of that the server still answers.
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":9,"method":"ping"})")["result"], Json::object());
}

// Without an id even a faulty message stays unanswered: an unknown method, bad params or the wrong
// version, which would all be errors in a request. The two lines with id 7 carry a result or an
// error instead of a method, so they count as responses.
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
        // Calls the server directly, because answer() would turn silence into a JSON null.
        EXPECT_FALSE(server.handle_line(line).has_value()) << line;
    }
}

TEST_F(ServerTest, BatchesAreAnsweredElementByElement) {
    Json responses = answer(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                            R"({"jsonrpc":"2.0","id":2,"method":"nope"},)"
                            R"(17])");
    ASSERT_TRUE(responses.is_array()) << responses.dump();
    // Four elements went in, but the notification gets no entry, so the unknown method is at index
    // 1 and the bare 17 at index 2.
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
    // The byte \xe9 starts a multi-byte sequence that never continues, so it is not valid UTF-8.
    // It sits in the text and in the structured content, so serialising either must cope with it.
    bad_text.call = [](const Json&) { return ToolResult{"caf\xe9", Json{{"name", "caf\xe9"}}, false}; };
    Server server_with_bad_text("qiv", "1", {bad_text});
    auto line = server_with_bad_text.handle_line(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bad"}})");
    ASSERT_TRUE(line.has_value());
    Json response = Json::parse(*line);
    // The bad byte is replaced by U+FFFD, whose UTF-8 form is these three bytes, and the rest of
    // the text is kept.
    EXPECT_EQ(response["result"]["content"][0]["text"], "caf\xef\xbf\xbd");
}


// ---------------------------------------------------------------- the writer

using namespace std::chrono_literals;

/// Generous: a passing run never waits this long.
constexpr auto kLimit = 30s;

/// A client that reads its answers only when let: a line being written waits
/// until release(). Everything it saw and what the server told it is logged.
class SlowClient {
public:
    // The function captures this, so the client must outlive whatever writes through it.
    LineOut out() {
        return [this](std::string_view line) {
            std::unique_lock lock(mutex_);
            // Counted before the wait, so a test can tell that a line is stuck in the middle of
            // its write.
            ++started_;
            changed_.notify_all();
            // Waiting gives up the mutex, so log(), written() and release() still work while a
            // write is blocked.
            changed_.wait(lock, [&] { return reading_; });
            // Keeps just the id, which is enough to check which answers went out and in what
            // order.
            written_.push_back(Json::parse(line).value("id", Json(nullptr)));
            log_.push_back("written " + written_.back().dump());
            changed_.notify_all();
            return true;
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Never set back to false: once released, later lines pass straight through, and a second
        // release() does no harm.
        reading_ = true;
        changed_.notify_all();
    }
    void log(std::string entry) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
        changed_.notify_all();
    }
    /// Waits until `done` holds of the log and the number of lines begun.
    bool wait_for(const std::function<bool(const std::vector<std::string>&, int)>& done) {
        std::unique_lock lock(mutex_);
        // The predicate runs with the mutex held, so it must use its arguments and not call back
        // into this client, which would deadlock. Returns false if kLimit passes first.
        return changed_.wait_for(lock, kLimit, [&] { return done(log_, started_); });
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<Json> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reading_ = false;
    // Runs ahead of written_.size() while a line is blocked.
    int started_ = 0;
    std::vector<Json> written_;
    std::vector<std::string> log_;
};

bool has(const std::vector<std::string>& log, const std::string& entry) {
    return std::ranges::find(log, entry) != log.end();
}

/// A server on a slow client, with a tool that hands something over ("give",
/// settled through the log) and a long one that waits until cancelled ("hold").
struct SlowSession {
    SlowSession() {
        Tool give;
        give.name = "give";
        give.input_schema = Json::parse(R"({"type":"object"})");
        give.call_with_context = [this](const Json&, const CallContext& context) {
            const std::string id = context.request_id.dump();
            // The last field is called with whether the answer was written. It runs after this
            // call has returned, so it holds its own copy of the id rather than a reference to the
            // context.
            return ToolResult{"given", nullptr, false,
                              [this, id](bool written) { client.log("settled " + id + (written ? " written" : " not")); }};
        };
        Tool hold;
        hold.name = "hold";
        hold.input_schema = Json::parse(R"({"type":"object"})");
        // Needed so that the call does not occupy the thread that reads lines; otherwise the
        // cancellation meant to end it could never be read.
        hold.runs_long = true;
        hold.call_with_context = [this](const Json&, const CallContext& context) {
            std::mutex mutex;
            std::condition_variable_any stopped;
            std::unique_lock lock(mutex);
            // The predicate is always false and nobody notifies, so a stop request is the only way
            // out of this wait.
            stopped.wait(lock, context.stop, [] { return false; });
            client.log("stopped " + context.request_id.dump());
            return ToolResult{"held", nullptr, false};
        };
        server = std::make_unique<Server>("qiv", "1", std::vector<Tool>{give, hold});
        // Both hooks are in place before a test serves its first line, so no event goes unlogged.
        server->on_cancel_after_answer([this](const Json& id) { client.log("cancelled after " + id.dump()); });
        server->open_output(client.out());
    }
    // Before the server goes, which writes what is queued before it ends.
    ~SlowSession() { client.release(); }

    // Declared before the server so that it is destroyed after it: the server's output and its
    // tools' callbacks all use this client.
    SlowClient client;
    std::unique_ptr<Server> server;
};

std::string call(int id, const char* tool) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"("}})";
}
// Has no id of its own, being a notification; requestId is a number so that it matches the id sent
// by call().
std::string cancel(int id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) + "}}";
}
std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

TEST(ServerWriterTest, AClientThatDoesNotReadHoldsUpNeitherTheNextLineNorACancellation) {
    SlowSession session;
    SlowClient& client = session.client;
    auto& server = session.server;
    // Served on a thread of its own, so that a server that waits for its client
    // fails the test instead of hanging it.
    auto reading = std::async(std::launch::async, [&] {
        server->serve_line(ping(1));
        // Makes sure the first answer is already stuck in its write, so what follows really
        // happens while the client is not reading.
        EXPECT_TRUE(client.wait_for([](const auto&, int started) { return started == 1; }));
        server->serve_line(call(2, "hold"));
        server->serve_line(cancel(2));
        EXPECT_TRUE(client.wait_for([](const auto& log, int) { return has(log, "stopped 2"); }))
            << "the cancellation did not reach the call while the client read nothing";
        server->serve_line(ping(3));
    });
    // An EXPECT, so that on failure release() below still runs; the future's destructor waits for
    // the thread and could otherwise hang.
    EXPECT_EQ(reading.wait_for(kLimit), std::future_status::ready) << "the server stopped reading for its client";
    EXPECT_TRUE(client.written().empty());

    client.release();
    // The check below relies on the queued lines being out by the time this returns.
    server->join_long_calls();
    // In order, and nothing for the cancelled call.
    EXPECT_EQ(client.written(), (std::vector<Json>{1, 3}));
}

// Each case cancels call 5 at a different moment and compares the whole log, so the order of
// events counts as much as their presence.
TEST(ServerWriterTest, AnAnswerIsSettledOnceItsWriteEndsAndACancellationThatCrossesItComesAfter) {
    enum class When { queued, writing, written };
    struct Case {
        const char* name;
        When when;
        std::vector<std::string> log;  // once every line is out
    };
    for (const Case& c : {
             // Withdrawn before it went out: never written, its result given back.
             Case{"queued behind another", When::queued, {"settled 5 not", "written 4"}},
             // Crossing its answer: settled as written, then given back.
             Case{"being written", When::writing, {"written 5", "settled 5 written", "cancelled after 5"}},
             Case{"written", When::written, {"written 5", "settled 5 written", "cancelled after 5"}},
         }) {
        SCOPED_TRACE(c.name);
        SlowSession session;
        SlowClient& client = session.client;
        auto& server = session.server;
        // Ping 4 gets stuck in its write, so the answer to call 5 has to queue behind it.
        if (c.when == When::queued) server->serve_line(ping(4));
        if (c.when == When::written) client.release();
        server->serve_line(call(5, "give"));
        if (c.when != When::written) {
            // One line has begun in both cases, but it is the ping when queued and answer 5 itself
            // when writing.
            ASSERT_TRUE(client.wait_for([](const auto&, int started) { return started == 1; }));
        } else {
            // Settling follows the write, so this entry shows the answer is completely out before
            // the cancellation is sent.
            ASSERT_TRUE(client.wait_for([](const auto& log, int) { return has(log, "settled 5 written"); }));
        }
        server->serve_line(cancel(5));
        client.release();
        server->join_long_calls();
        EXPECT_EQ(client.log(), c.log);
    }
}

}  // namespace
}  // namespace qiv::mcp
