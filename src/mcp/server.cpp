/*
 * Turns JSON-RPC lines into answers and keeps those answers in order with cancellations. A line
 * goes from answer through handle and dispatch to call_tool, which runs a tool inline or hands it
 * back as a long call for a thread of its own. Either way the finished answer lands in queue_,
 * which one writer thread empties. Callbacks that must learn whether a result went out travel
 * beside it as settlers. calls_mutex_ guards the queue, the table of long calls and the line being
 * written, so a cancellation finds its request in exactly one stage.
 */
#include "mcp/server.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/console.h"

namespace qiv::mcp {
namespace {

/// A request that gets an error response instead of a result.
struct RpcError {
    int code;
    std::string message;
};

// The id is null when the request's own id could not be read or was not valid.
Json error_response(const Json& id, int code, std::string message) {
    Json response = {{"jsonrpc", "2.0"}, {"id", id}};
    response["error"] = {{"code", code}, {"message", std::move(message)}};
    return response;
}

Json result_response(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Refuses null, fractions and structures: 7 and "7" pass, 1.5 does not.
bool valid_id(const Json& id) {
    return id.is_string() || id.is_number_integer();  // unsigned numbers are integers too
}

// Indent -1 gives compact text, and line breaks inside strings come out escaped, so a value always
// fills exactly one line. UTF-8 passes through unescaped.
std::string dump(const Json& value) {
    // Replace, never throw: a text read from disk that is not UTF-8 must not take
    // the server down.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

/// Says on stderr (stdout carries the protocol) what went wrong off the reading
/// thread, where nobody else would hear of it.
void report(std::string_view what, const char* why) {
    write_stderr_line("qiv: mcp: " + std::string(what) + ": " + why);
}

/// Runs every settler once with whether the answer went out. One that throws
/// keeps the others from being skipped.
void settle(std::vector<std::function<void(bool)>>& settlers, bool written) {
    for (auto& settler : settlers) {
        if (!settler) continue;
        try {
            settler(written);
        } catch (const std::exception& error) {
            report("settling an answer", error.what());
        } catch (...) {
            report("settling an answer", "unknown exception");
        }
    }
    // Emptied so that settling the same list again runs nothing twice.
    settlers.clear();
}

/// The ids of the requests a response (or a batch of them) answers.
void collect_ids(const Json& response, std::vector<std::string>& ids) {
    // A batch is walked element by element. Errors with a null id add nothing, so no cancellation
    // can match them. Ids are kept as JSON text, which keeps 7 and "7" apart.
    if (response.is_array()) {
        for (const auto& element : response) collect_ids(element, ids);
    } else if (response.is_object() && response.contains("id") && !response["id"].is_null()) {
        ids.push_back(dump(response["id"]));
    }
}

}  // namespace

// A failure told as a normal result with isError set, not as a JSON-RPC error. It has no
// structured part and nothing to settle.
ToolResult tool_error(std::string message) { return ToolResult{std::move(message), nullptr, true, {}}; }

std::string default_instructions() {
    return "qiv carries messages and timed pulses between AI agents on this machine. Each agent has a perch (an id); "
           "send_message reaches another perch, schedule_pulse leaves a reminder that fires into a perch at a given "
           "second, list_pulses and cancel_pulse manage pending ones, who, status and peek show who is around and "
           "what is waiting.";
}

// tools_ does not change after this, so the Tool pointers that long calls hold stay valid as long
// as the server does.
Server::Server(std::string name, std::string version, std::vector<Tool> tools, std::string instructions)
    : name_(std::move(name)),
      version_(std::move(version)),
      tools_(std::move(tools)),
      instructions_(std::move(instructions)) {}

Server::~Server() {
    // Comes first, while the writer still runs: it waits for the queue to empty, which only the
    // writer can bring about.
    stop_long_calls();
    {
        // Set under the mutex so that the writer cannot check the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(calls_mutex_);
        closing_ = true;
    }
    output_changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

// Gives nullopt when nothing is to be written: a blank line, a notification, a response, or a
// batch made only of those. When a call is deferred it still returns text, a placeholder with a
// null result, so the caller must look at `deferred` first.
std::optional<std::string> Server::answer(std::string_view line, Settlers& settlers,
                                          std::optional<LongCallStart>* deferred, std::vector<std::string>* requests) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
        return std::nullopt;
    }
    // With exceptions turned off, bad input comes back as a discarded value.
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) {
        return dump(error_response(nullptr, kParseError, "Parse error: the line is not one JSON value"));
    }
    if (message.is_array()) {
        if (message.empty()) {
            return dump(error_response(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
        }
        // A batch is answered as one: its long calls run inline.
        Json responses = Json::array();
        for (const auto& element : message) {
            // An array nested in the batch gets an error from handle, which takes objects only.
            // Notifications add no element: request 1, a notification and request 2 give an array
            // of two answers.
            if (auto response = handle(element, settlers, nullptr)) {
                responses.push_back(std::move(*response));
            }
        }
        // A batch of notifications alone gets silence, not an empty array.
        if (responses.empty()) {
            return std::nullopt;
        }
        if (requests) collect_ids(responses, *requests);
        return dump(responses);
    }
    auto response = handle(message, settlers, deferred);
    if (!response) {
        return std::nullopt;
    }
    if (requests) collect_ids(*response, *requests);
    return dump(*response);
}

void Server::open_output(LineOut out) {
    std::lock_guard lock(calls_mutex_);
    // A second call changes nothing. out_ is set before the thread starts and not again, which
    // lets the writer use it without the lock.
    if (writer_.joinable()) return;
    out_ = std::move(out);
    writer_ = std::thread([this] { write_queued(); });
}

void Server::serve_line(std::string_view line) {
    Settlers settlers;
    std::optional<LongCallStart> deferred;
    std::vector<std::string> requests;
    std::optional<std::string> answered;
    try {
        answered = answer(line, settlers, &deferred, &requests);
        // Checked before the answer, which is now only the null-result placeholder and must not be
        // queued. No settlers are lost by returning, as the tool has not run yet.
        if (deferred) {
            start_long_call(std::move(*deferred));
            return;
        }
    } catch (const std::exception& error) {
        // Only memory running out gets here; the line goes unanswered.
        report("serving a line", error.what());
        // If starting the long call threw, the placeholder is still here; dropping it keeps it out
        // of the queue.
        answered.reset();
    }
    if (!answered) {
        // A tool may have run before the exception, so its result is told that it never went out.
        settle(settlers, false);
        return;
    }
    // A result is settled only once its answer is out, or known not to be.
    std::lock_guard lock(calls_mutex_);
    enqueue(Queued{std::move(*answered), std::move(settlers), std::move(requests), {}});
}

void Server::queue_line(std::string line) {
    std::lock_guard lock(calls_mutex_);
    // Carries no request ids, so a cancellation never withdraws it.
    enqueue(Queued{std::move(line), {}, {}, {}});
}

void Server::enqueue(Queued queued) {
    if (!writer_.joinable()) {
        // No output: nothing can be written.
        settle(queued.settlers, false);
        return;
    }
    queue_.push_back(std::move(queued));
    // The writer and drain_output wait on the same condition, so waking just one could wake the
    // wrong one.
    output_changed_.notify_all();
}

void Server::write_queued() {
    std::unique_lock lock(calls_mutex_);
    for (;;) {
        output_changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        // Reached with an empty queue only when closing, so lines queued before the close are
        // still written.
        if (queue_.empty()) return;
        Queued queued = std::move(queue_.front());
        queue_.pop_front();
        // Points at a local of this loop. While the write blocks, cancel may add to its
        // `cancelled` list under the lock; the line itself is left alone, so it can be read
        // unlocked.
        writing_ = &queued;
        lock.unlock();
        // Outside every lock: a client slow to read holds up this thread only.
        bool written = false;
        try {
            written = out_(queued.line);
        } catch (const std::exception& error) {
            report("writing an answer", error.what());
        } catch (...) {
            report("writing an answer", "unknown exception");
        }
        lock.lock();
        // Cleared and settled under one hold of the lock: a cancellation either joins the list
        // finish_write is about to read, or comes after the settling and goes straight to the
        // hook.
        writing_ = nullptr;
        finish_write(queued, written);
        output_changed_.notify_all();
    }
}

void Server::finish_write(Queued& queued, bool written) {
    // Results are settled before the hook hears of cancellations, so the hook finds them already
    // marked as written or not.
    settle(queued.settlers, written);
    for (const Json& request : queued.cancelled) {
        if (!cancel_after_answer_) break;
        try {
            cancel_after_answer_(request);
        } catch (const std::exception& error) {
            report("a cancellation after its answer", error.what());
        }
    }
}

void Server::drain_output() {
    std::unique_lock lock(calls_mutex_);
    // Without an open output the queue stays empty and this returns at once. The caller must not
    // hold calls_mutex_.
    output_changed_.wait(lock, [&] { return queue_.empty() && writing_ == nullptr; });
}

std::optional<std::string> Server::handle_line(std::string_view line) {
    Settlers settlers;
    auto answered = answer(line, settlers, nullptr, nullptr);
    // Settled as written as soon as there is an answer, before the caller has written it.
    settle(settlers, answered.has_value());
    return answered;
}

std::optional<Json> Server::handle_message(const Json& message) {
    Settlers settlers;
    auto response = handle(message, settlers, nullptr);
    settle(settlers, response.has_value());
    return response;
}

void Server::on_cancel_after_answer(std::function<void(const Json& request_id)> hook) {
    // The hook is called with this mutex held, from the writer or the reading thread, so it must
    // not call methods that lock it.
    std::lock_guard lock(calls_mutex_);
    cancel_after_answer_ = std::move(hook);
}

std::optional<Json> Server::handle(const Json& message, Settlers& settlers, std::optional<LongCallStart>* deferred) {
    if (!message.is_object()) {
        return error_response(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object");
    }
    const bool has_id = message.contains("id");
    // An id of the wrong kind is answered with null: "id": 1.5 gets an Invalid Request error whose
    // id is null.
    const Json id = has_id && valid_id(message["id"]) ? message["id"] : Json(nullptr);
    const bool is_notification = !has_id;
    // Keeps one rule for the checks below: a message without an id gets no answer, even when it is
    // malformed.
    auto invalid = [&](std::string why) -> std::optional<Json> {
        if (is_notification) {
            return std::nullopt;
        }
        return error_response(id, kInvalidRequest, "Invalid Request: " + why);
    };

    if (!message.contains("jsonrpc") || message["jsonrpc"] != "2.0") {
        return invalid("\"jsonrpc\" must be \"2.0\"");
    }
    if (!message.contains("method")) {
        if (message.contains("result") || message.contains("error")) {
            return std::nullopt;  // a response; this server sends no requests to answer
        }
        return invalid("no \"method\"");
    }
    if (has_id && !valid_id(message["id"])) {
        return invalid("\"id\" must be a string or an integer");
    }
    if (!message["method"].is_string()) {
        return invalid("\"method\" must be a string");
    }
    const std::string method = message["method"].get<std::string>();
    Json params = message.contains("params") ? message["params"] : Json::object();
    // Arrays pass here and are refused in dispatch with another code: "params": 5 gives -32600,
    // "params": [5] gives -32602.
    if (!params.is_object() && !params.is_array()) {
        return invalid("\"params\" must be an object");
    }

    if (is_notification) {
        // Never answered, not even when unknown or malformed. Two change
        // anything: the client's word that initialisation is over, and a
        // cancellation, which stops a long call still running.
        if (method == "notifications/initialized") {
            // Only recorded: requests are served whether or not this has come.
            client_initialized_ = true;
        } else if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId") &&
                   valid_id(params["requestId"])) {
            cancel(params["requestId"]);
        }
        return std::nullopt;
    }

    try {
        return result_response(id, dispatch(method, params, settlers, id, deferred));
    } catch (const RpcError& error) {
        // RpcError does not derive from std::exception, so the handler below would not catch it.
        return error_response(id, error.code, error.message);
    } catch (const std::exception& error) {
        // run_tool already turns a tool's exceptions into error results. This is for the rest,
        // such as a runs_long_when that throws.
        return error_response(id, kInternalError, std::string("Internal error: ") + error.what());
    }
}

Json Server::dispatch(const std::string& method, const Json& params, Settlers& settlers, const Json& id,
                      std::optional<LongCallStart>* deferred) {
    if (!params.is_object()) {
        throw RpcError{kInvalidParams, "Invalid params: \"params\" must be an object"};
    }
    if (method == "initialize") {
        return initialize(params);
    }
    if (method == "ping") {
        return Json::object();
    }
    if (method == "tools/list") {
        return list_tools();
    }
    if (method == "tools/call") {
        return call_tool(params, settlers, id, deferred);
    }
    throw RpcError{kMethodNotFound, "Method not found: " + method};
}

Json Server::initialize(const Json& params) {
    if (!params.contains("protocolVersion") || !params["protocolVersion"].is_string()) {
        throw RpcError{kInvalidParams, "Invalid params: initialize needs \"protocolVersion\" as a string"};
    }
    const std::string asked = params["protocolVersion"].get<std::string>();
    const auto* known = std::ranges::find(kProtocolVersions, std::string_view(asked));
    // A known revision is echoed, any other gets the newest: asking for "2024-11-05" gets just
    // that, asking for "2023-01-01" gets "2025-11-25".
    protocol_version_ = known != std::ranges::end(kProtocolVersions) ? asked : std::string(kProtocolVersions[0]);

    Json result = {{"protocolVersion", protocol_version_}};
    result["capabilities"] = {{"tools", {{"listChanged", false}}}};
    result["serverInfo"] = {{"name", name_}, {"version", version_}};
    result["instructions"] = instructions_;
    return result;
}

bool Server::speaks(std::string_view revision) const {
    // Before initialize the client is treated as speaking the newest revision. With "2025-03-26"
    // agreed, asking for "2025-06-18" is false, so tools are listed with annotations but without
    // title or outputSchema.
    return protocol_version_.empty() || protocol_version_ >= revision;
}

Json Server::list_tools() const {
    Json tools = Json::array();
    for (const Tool& tool : tools_) {
        Json entry = {{"name", tool.name}};
        if (speaks("2025-06-18")) {
            entry["title"] = tool.title;
        }
        entry["description"] = tool.description;
        entry["inputSchema"] = tool.input_schema;
        if (speaks("2025-06-18") && !tool.output_schema.is_null()) {
            entry["outputSchema"] = tool.output_schema;
        }
        if (speaks("2025-03-26")) {
            entry["annotations"] = {{"title", tool.title},
                                    {"readOnlyHint", tool.read_only},
                                    {"destructiveHint", tool.destructive},
                                    {"idempotentHint", tool.idempotent},
                                    {"openWorldHint", false}};
        }
        tools.push_back(std::move(entry));
    }
    return Json{{"tools", std::move(tools)}};
}

Json Server::call_tool(const Json& params, Settlers& settlers, const Json& id, std::optional<LongCallStart>* deferred) {
    if (!params.contains("name") || !params["name"].is_string()) {
        throw RpcError{kInvalidParams, "Invalid params: tools/call needs the tool's \"name\" as a string"};
    }
    const std::string name = params["name"].get<std::string>();
    // With two tools of one name, the first in the list is used.
    auto tool = std::ranges::find(tools_, name, &Tool::name);
    if (tool == tools_.end()) {
        throw RpcError{kInvalidParams, "Unknown tool: " + name};
    }
    Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
    // An explicit null counts as no arguments.
    if (arguments.is_null()) {
        arguments = Json::object();
    }
    if (!arguments.is_object()) {
        throw RpcError{kInvalidParams, "Invalid params: \"arguments\" must be an object"};
    }
    // The predicate is asked only when the tool is not always long, and sees arguments already
    // known to be an object.
    const bool long_call = tool->runs_long || (tool->runs_long_when && tool->runs_long_when(arguments));
    if (long_call && deferred) {
        *deferred = LongCallStart{id, &*tool, std::move(arguments)};
        // handle wraps this null into the placeholder that serve_line throws away.
        return nullptr;  // not answered now
    }
    // An inline call gets an empty stop token, on which a stop is never requested.
    ToolResult outcome = run_tool(*tool, arguments, CallContext{id, std::stop_token{}});
    return tool_response(outcome, speaks("2025-06-18"), settlers);
}

ToolResult Server::run_tool(const Tool& tool, const Json& arguments, const CallContext& context) {
    try {
        // A tool with neither function set throws std::bad_function_call here and so ends as an
        // error result too.
        return tool.call_with_context ? tool.call_with_context(arguments, context) : tool.call(arguments);
    } catch (const std::exception& error) {
        return tool_error(tool.name + " failed: " + error.what());
    }
}

Json Server::tool_response(ToolResult& outcome, bool structured, Settlers& settlers) {
    Json result;
    result["content"] = Json::array({Json{{"type", "text"}, {"text", outcome.text}}});
    if (structured && outcome.structured.is_object()) {
        result["structuredContent"] = outcome.structured;
    }
    result["isError"] = outcome.is_error;
    // Moved, not copied, so that the callback has one owner and runs once.
    if (outcome.after_write) settlers.push_back(std::move(outcome.after_write));
    return result;
}

void Server::start_long_call(LongCallStart start) {
    const std::string key = dump(start.id);
    std::lock_guard lock(calls_mutex_);
    // Done before the checks below, so that finished calls neither hold their ids nor count
    // towards the limit.
    reap_long_calls();
    // Queues the refusal itself, since serve_line returns without an answer once a call was
    // deferred. It carries the key, so it can be withdrawn like any other answer.
    auto refuse = [&](std::string why) {
        ToolResult refused = tool_error(std::move(why));
        Settlers none;
        enqueue(Queued{dump(result_response(start.id, tool_response(refused, speaks("2025-06-18"), none))), {}, {key}, {}});
    };
    if (long_calls_.contains(key)) {
        refuse("A call with request id " + key + " is still running; give each request an id of its own.");
        return;
    }
    // With 16 calls in the table, the seventeenth is refused.
    if (long_calls_.size() >= kMaxLongCalls) {
        refuse("Too many calls are waiting at once (" + std::to_string(kMaxLongCalls) + "); let one end first.");
        return;
    }
    auto call = std::make_unique<LongCall>();
    LongCall& running = *call;
    // Entered before the thread starts, with the lock held to the end of this method. However fast
    // the call is, it cannot finish before its entry and thread handle are in place.
    long_calls_.emplace(key, std::move(call));
    // Read here, on the reading thread, which is the one that sets it.
    const bool structured = speaks("2025-06-18");
    // The token comes from LongCall::stop, not from the jthread. Destroying the jthread therefore
    // joins without the tool being asked to stop, which join_long_calls relies on.
    running.thread = std::jthread([this, key, start = std::move(start), structured, stop = running.stop.get_token()] {
        run_long_call(key, start, structured, stop);
    });
}

void Server::run_long_call(const std::string& key, const LongCallStart& start, bool structured,
                           std::stop_token stop) {
    ToolResult outcome;
    try {
        // Runs without the lock, so other calls, the reader and the writer go on meanwhile.
        outcome = run_tool(*start.tool, start.arguments, CallContext{start.id, stop});
    } catch (...) {
        // An exception that left the thread's function would end the whole process.
        outcome = tool_error(start.tool->name + " failed: unknown exception");
    }
    std::lock_guard lock(calls_mutex_);
    Settlers settlers;
    try {
        Json response = result_response(start.id, tool_response(outcome, structured, settlers));
        // Under the lock: a cancellation is either seen here (nothing is written,
        // the client has given the request up), or finds the answer in the queue
        // (withdrawn, unwritten), or comes once it is on its way (a cancellation
        // after the answer).
        if (stop.stop_requested()) {
            settle(settlers, false);
        } else {
            enqueue(Queued{dump(response), std::move(settlers), {key}, {}});
        }
    } catch (const std::exception& error) {
        report("answering " + start.tool->name, error.what());
        settle(settlers, false);
    }
    // Always: a call never marked done would hold its request id for good.
    if (auto found = long_calls_.find(key); found != long_calls_.end()) found->second->done = true;
}

void Server::reap_long_calls() {
    // A call marked done has let go of the lock for good: joining it here is brief.
    std::erase_if(long_calls_, [](const auto& entry) { return entry.second->done; });
}

// Looks for the request in the order an answer travels: running, queued, being written, gone. The
// lock is held throughout, so the request cannot move on between two checks.
void Server::cancel(const Json& request_id) {
    const std::string key = dump(request_id);
    std::lock_guard lock(calls_mutex_);
    auto found = long_calls_.find(key);
    // A finished call stays in the table until the next long call starts. Its answer has to be
    // sought in the queue, hence the check of `done`.
    if (found != long_calls_.end() && !found->second->done) {
        found->second->stop.request_stop();
        return;
    }
    auto answers = [&](const Queued& queued) { return std::ranges::find(queued.requests, key) != queued.requests.end(); };
    if (auto queued = std::ranges::find_if(queue_, answers); queued != queue_.end()) {
        if (queued->requests.size() == 1) {
            // Still unwritten: withdrawn, as the client no longer wants it.
            settle(queued->settlers, false);
            queue_.erase(queued);
            // Taking out the last line may be what drain_output is waiting for.
            output_changed_.notify_all();
        } else {
            // One answer of a batch: the batch goes out whole; the result is
            // given back once it is written.
            queued->cancelled.push_back(request_id);
        }
        return;
    }
    if (writing_ && answers(*writing_)) {
        // Too late to withdraw; finish_write passes it to the hook once the write has ended.
        writing_->cancelled.push_back(request_id);
        return;
    }
    // An id that was never used, or whose request got no answer, ends up here too, so the hook
    // must cope with ids it does not know.
    if (cancel_after_answer_) cancel_after_answer_(request_id);
}

void Server::stop_long_calls() {
    std::map<std::string, std::unique_ptr<LongCall>> calls;
    {
        std::lock_guard lock(calls_mutex_);
        // All are asked to stop before any is joined, so they wind down together and not one after
        // another.
        for (auto& [key, call] : long_calls_) call->stop.request_stop();
        // Once swapped out, a call no longer finds its entry when it ends, which is why
        // run_long_call looks it up before marking it done.
        calls.swap(long_calls_);
    }
    calls.clear();  // joins each thread, outside the lock its end takes
    // After the joins, because a call that ended just before the stop may have queued its answer.
    drain_output();
}

void Server::join_long_calls() {
    std::map<std::string, std::unique_ptr<LongCall>> calls;
    {
        std::lock_guard lock(calls_mutex_);
        // Requests no stop, so this waits as long as the slowest call takes. The swap lets the
        // joins happen without the lock that each call needs to finish.
        calls.swap(long_calls_);
    }
    calls.clear();
    drain_output();
}

}  // namespace qiv::mcp
