// The MCP server's message handling: JSON-RPC 2.0 requests in, responses out, one
// JSON text per line. It knows nothing of stdin or stdout (stdio_transport.h feeds
// it), so the whole protocol can be driven with strings.
//
// Threads: one thread reads and serves lines (serve_line); each long call runs on
// a thread of its own; one writer thread of the server's writes every answer in
// the order it was queued. Nothing is written under a lock, so a client that is
// slow to read its answers never keeps the reading thread from the next line (a
// cancellation, say).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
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
    /// For a tool that waits only when asked to: whether this call's arguments
    /// make it a long one (as runs_long does for every call).
    std::function<bool(const Json& arguments)> runs_long_when;
};

/// Writes one line to the client; true when it went out whole. Called from one
/// thread at a time (the server's writer); it may block as long as the client
/// takes to read.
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

    /// Starts the writer thread, which writes serve_line's answers with `out`.
    /// Called once, before the first serve_line.
    void open_output(LineOut out);

    /// Handles one line of input (a request, a notification, a response or a
    /// batch) and queues its answer, when there is one, for the writer, which
    /// settles the answer's results (ToolResult::after_write) once it has written
    /// it or failed to. A call of a long tool starts on a thread of its own and
    /// queues its answer when it ends, unless its request was cancelled first
    /// (then nothing is written); in a batch it runs inline. An answer whose
    /// request is cancelled while it still waits in the queue is not written
    /// either. Returns without waiting for the writer; never throws.
    void serve_line(std::string_view line);

    /// Queues a line of the transport's own (an error for a line it could not
    /// read), written in turn with the answers.
    void queue_line(std::string line);

    /// Requests every running long call to stop and waits for them all, then for
    /// every queued line to be written; calls stopped write no answer.
    void stop_long_calls();
    /// Waits until no long call runs (something else makes them end) and every
    /// queued line has been written.
    void join_long_calls();

    /// The client cancelled a request after its answer had gone to the writer:
    /// the protocol lets the cancellation cross the answer, and says that the
    /// result goes unused. `hook` hears of it once the answer is written and
    /// settled (under the lock that orders answers and cancellations, so it never
    /// runs between an answer's write and its settling).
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
    /// A line for the writer, with what hangs on its being written.
    struct Queued {
        std::string line;
        Settlers settlers;
        std::vector<std::string> requests;   // the ids (JSON text) it answers: one, or a batch's
        std::vector<Json> cancelled;         // those cancelled once it could no longer be withdrawn
    };

    /// The answer to one line; a long call to start goes to `deferred` (null: run
    /// it inline). `requests` gets the ids the answer answers.
    std::optional<std::string> answer(std::string_view line, Settlers& settlers,
                                      std::optional<LongCallStart>* deferred, std::vector<std::string>* requests);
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
    void start_long_call(LongCallStart start);
    void run_long_call(const std::string& key, const LongCallStart& start, bool structured, std::stop_token stop);
    void reap_long_calls();  // under calls_mutex_
    void enqueue(Queued queued);  // under calls_mutex_
    void write_queued();          // the writer thread
    /// After a write: settles the line's results, then tells of cancellations that
    /// came while it went out. Under calls_mutex_.
    void finish_write(Queued& queued, bool written);
    /// Waits until the queue is empty and nothing is being written.
    void drain_output();
    /// True when the agreed revision is at least `revision` (dates compare as text).
    bool speaks(std::string_view revision) const;

    std::string name_;
    std::string version_;
    std::vector<Tool> tools_;
    std::string instructions_;
    std::string protocol_version_;
    bool client_initialized_ = false;

    /// Orders answers, their writing and settling against cancellations. Never
    /// held while a line is written or a tool runs.
    std::mutex calls_mutex_;
    std::map<std::string, std::unique_ptr<LongCall>> long_calls_;  // by the request id's JSON text
    std::function<void(const Json&)> cancel_after_answer_;

    LineOut out_;
    std::deque<Queued> queue_;
    Queued* writing_ = nullptr;  // the line the writer has out of the queue
    bool closing_ = false;
    std::condition_variable output_changed_;  // the queue, writing_ or closing_ changed
    std::thread writer_;
};

}  // namespace qiv::mcp
