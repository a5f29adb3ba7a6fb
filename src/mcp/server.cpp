#include "mcp/server.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace qiv::mcp {
namespace {

/// A request that gets an error response instead of a result.
struct RpcError {
    int code;
    std::string message;
};

Json error_response(const Json& id, int code, std::string message) {
    Json response = {{"jsonrpc", "2.0"}, {"id", id}};
    response["error"] = {{"code", code}, {"message", std::move(message)}};
    return response;
}

Json result_response(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

bool valid_id(const Json& id) {
    return id.is_string() || id.is_number_integer();  // unsigned numbers are integers too
}

std::string dump(const Json& value) {
    // Replace, never throw: a text read from disk that is not UTF-8 must not take
    // the server down.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

ToolResult tool_error(std::string message) { return ToolResult{std::move(message), nullptr, true}; }

Server::Server(std::string name, std::string version, std::vector<Tool> tools)
    : name_(std::move(name)), version_(std::move(version)), tools_(std::move(tools)) {}

std::optional<std::string> Server::handle_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
        return std::nullopt;
    }
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) {
        return dump(error_response(nullptr, kParseError, "Parse error: the line is not one JSON value"));
    }
    if (message.is_array()) {
        if (message.empty()) {
            return dump(error_response(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
        }
        Json responses = Json::array();
        for (const auto& element : message) {
            if (auto response = handle_message(element)) {
                responses.push_back(std::move(*response));
            }
        }
        if (responses.empty()) {
            return std::nullopt;
        }
        return dump(responses);
    }
    auto response = handle_message(message);
    if (!response) {
        return std::nullopt;
    }
    return dump(*response);
}

std::optional<Json> Server::handle_message(const Json& message) {
    if (!message.is_object()) {
        return error_response(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object");
    }
    const bool has_id = message.contains("id");
    const Json id = has_id && valid_id(message["id"]) ? message["id"] : Json(nullptr);
    const bool is_notification = !has_id;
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
    if (!params.is_object() && !params.is_array()) {
        return invalid("\"params\" must be an object");
    }

    if (is_notification) {
        // Never answered, not even when unknown or malformed. The only one that
        // changes anything is the client's word that initialisation is over;
        // cancellation has nothing to stop, since every call is answered before
        // the next line is read.
        if (method == "notifications/initialized") {
            client_initialized_ = true;
        }
        return std::nullopt;
    }

    try {
        return result_response(id, dispatch(method, params));
    } catch (const RpcError& error) {
        return error_response(id, error.code, error.message);
    } catch (const std::exception& error) {
        return error_response(id, kInternalError, std::string("Internal error: ") + error.what());
    }
}

Json Server::dispatch(const std::string& method, const Json& params) {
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
        return call_tool(params);
    }
    throw RpcError{kMethodNotFound, "Method not found: " + method};
}

Json Server::initialize(const Json& params) {
    if (!params.contains("protocolVersion") || !params["protocolVersion"].is_string()) {
        throw RpcError{kInvalidParams, "Invalid params: initialize needs \"protocolVersion\" as a string"};
    }
    const std::string asked = params["protocolVersion"].get<std::string>();
    const auto* known = std::ranges::find(kProtocolVersions, std::string_view(asked));
    protocol_version_ = known != std::ranges::end(kProtocolVersions) ? asked : std::string(kProtocolVersions[0]);

    Json result = {{"protocolVersion", protocol_version_}};
    result["capabilities"] = {{"tools", {{"listChanged", false}}}};
    result["serverInfo"] = {{"name", name_}, {"version", version_}};
    result["instructions"] =
        "qiv carries messages and timed pulses between AI agents on this machine. Each agent has a perch (an id); "
        "send_message reaches another perch, schedule_pulse leaves a reminder that fires into a perch at a given "
        "second, list_pulses and cancel_pulse manage pending ones, status and peek show what is waiting.";
    return result;
}

bool Server::speaks(std::string_view revision) const {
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

Json Server::call_tool(const Json& params) {
    if (!params.contains("name") || !params["name"].is_string()) {
        throw RpcError{kInvalidParams, "Invalid params: tools/call needs the tool's \"name\" as a string"};
    }
    const std::string name = params["name"].get<std::string>();
    auto tool = std::ranges::find(tools_, name, &Tool::name);
    if (tool == tools_.end()) {
        throw RpcError{kInvalidParams, "Unknown tool: " + name};
    }
    Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
    if (arguments.is_null()) {
        arguments = Json::object();
    }
    if (!arguments.is_object()) {
        throw RpcError{kInvalidParams, "Invalid params: \"arguments\" must be an object"};
    }

    ToolResult outcome;
    try {
        outcome = tool->call(arguments);
    } catch (const std::exception& error) {
        outcome = tool_error(name + " failed: " + error.what());
    }

    Json result;
    result["content"] = Json::array({Json{{"type", "text"}, {"text", outcome.text}}});
    if (speaks("2025-06-18") && outcome.structured.is_object()) {
        result["structuredContent"] = outcome.structured;
    }
    result["isError"] = outcome.is_error;
    return result;
}

}  // namespace qiv::mcp
