// The MCP server's message handling: JSON-RPC 2.0 requests in, responses out, one
// JSON text per line. It knows nothing of stdin or stdout (stdio_transport.h feeds
// it), so the whole protocol can be driven with strings.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qiv::mcp {

using Json = nlohmann::ordered_json;

/// The JSON-RPC error codes this server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

/// Protocol revisions this server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

/// What a tool hands back: text for every client, a JSON object for clients that
/// read structured content, and whether the call failed.
struct ToolResult {
    ToolResult() = default;
    ToolResult(std::string text_, Json structured_, bool is_error_, std::function<void(bool)> after_write_ = {})
        : text(std::move(text_)),
          structured(std::move(structured_)),
          is_error(is_error_),
          after_write(std::move(after_write_)) {}

    std::string text;
    Json structured;  // an object, or null for none
    bool is_error = false;
    /// Called once: true when the response carrying this result has been written
    /// whole, false when it was not (its request was cancelled, or the write
    /// failed). A result that hands messages over marks them delivered here, and
    /// no sooner.
    std::function<void(bool written)> after_write;
};

/// What a call sees of its request while it runs.
struct CallContext {
    Json request_id;       // as the client sent it
    std::stop_token stop;  // requested when the client cancels the request or the server stops
};

/// A failed call, worded for the agent that made it.
ToolResult tool_error(std::string message);

struct Tool {
    std::string name;
    std::string title;
    std::string description;
    Json input_schema;
    Json output_schema;  // null: the tool declares none
    bool read_only = false;
    bool destructive = false;
    bool idempotent = false;
    /// Gets the call's "arguments" object ({} when the client sent none). May
    /// throw; the server turns an exception into an error result.
    std::function<ToolResult(const Json& arguments)> call;
    /// Instead of `call`, for a tool that needs its request: to tie what it hands
    /// out to its answer, or to end early once its stop is requested.
    std::function<ToolResult(const Json& arguments, const CallContext& context)> call_with_context;
    /// The call may take long (a wait): served through serve_line it runs on a
    /// thread of its own while the server goes on reading (a cancellation among
    /// others).
    bool runs_long = false;
};

/// Writes one line to the client; true when it went out whole. Called from the
/// reading thread and from long calls' threads: the writer keeps lines whole.
using LineOut = std::function<bool(std::string_view line)>;

/// Long calls running at once; one more is refused with an error result.
inline constexpr std::size_t kMaxLongCalls = 16;

/// The text initialize gives a client that asks nothing more of the server.
std::string default_instructions();

class Server {
public:
    Server(std::string name, std::string version, std::vector<Tool> tools,
           std::string instructions = default_instructions());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Handles one line of input (a request, a notification, a response or a
    /// batch), writes its answer with `out` when there is one, then settles the
    /// answer's results (ToolResult::after_write). A call of a long tool starts on
    /// a thread of its own and writes its answer when it ends, unless its request
    /// was cancelled first (then nothing is written); in a batch it runs inline.
    /// Never throws.
    void serve_line(std::string_view line, const LineOut& out);

    /// Requests every running long call to stop and waits for them all; those
    /// stopped write no answer.
    void stop_long_calls();
    /// Waits until no long call runs (something else makes them end).
    void join_long_calls();

    /// The client cancelled a request after it had been answered: the protocol
    /// lets the cancellation cross the answer, and says that the result goes
    /// unused. `hook` hears of it (under the lock that orders answers and
    /// cancellations, so it never runs between a long call's answer and its
    /// settling).
    void on_cancel_after_answer(std::function<void(const Json& request_id)> hook);

    /// Handles one line and returns the answer instead of writing it, for callers
    /// that write it themselves: long calls run inline, and results are settled as
    /// written. Never throws.
    std::optional<std::string> handle_line(std::string_view line);

    /// The same for a parsed message.
    std::optional<Json> handle_message(const Json& message);

    /// The revision agreed in initialize (empty before it).
    const std::string& protocol_version() const { return protocol_version_; }
    bool client_initialized() const { return client_initialized_; }

private:
    /// A long call that serve_line starts once the message has been looked at.
    struct LongCallStart {
        Json id;
        const Tool* tool = nullptr;
        Json arguments;
    };
    struct LongCall {
        std::stop_source stop;
        std::jthread thread;
        bool done = false;
    };
    using Settlers = std::vector<std::function<void(bool)>>;

    /// The answer to one line; a long call to start goes to `deferred` (null: run it inline).
    std::optional<std::string> answer(std::string_view line, Settlers& settlers,
                                      std::optional<LongCallStart>* deferred);
    std::optional<Json> handle(const Json& message, Settlers& settlers, std::optional<LongCallStart>* deferred);
    Json dispatch(const std::string& method, const Json& params, Settlers& settlers, const Json& id,
                  std::optional<LongCallStart>* deferred);
    Json initialize(const Json& params);
    Json list_tools() const;
    Json call_tool(const Json& params, Settlers& settlers, const Json& id, std::optional<LongCallStart>* deferred);
    ToolResult run_tool(const Tool& tool, const Json& arguments, const CallContext& context);
    /// The call's result; the outcome's settling joins `settlers`.
    static Json tool_response(ToolResult& outcome, bool structured, Settlers& settlers);
    void cancel(const Json& request_id);
    void start_long_call(LongCallStart start, const LineOut& out);
    void reap_long_calls();  // under calls_mutex_
    /// True when the agreed revision is at least `revision` (dates compare as text).
    bool speaks(std::string_view revision) const;

    std::string name_;
    std::string version_;
    std::vector<Tool> tools_;
    std::string instructions_;
    std::string protocol_version_;
    bool client_initialized_ = false;

    /// Orders a long call's answer and settling against cancellations.
    std::mutex calls_mutex_;
    std::map<std::string, std::unique_ptr<LongCall>> long_calls_;  // by the request id's JSON text
    std::function<void(const Json&)> cancel_after_answer_;
};

}  // namespace qiv::mcp
