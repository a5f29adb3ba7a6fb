// The MCP server's message handling: JSON-RPC 2.0 requests in, responses out, one
// JSON text per line. It knows nothing of stdin or stdout (stdio_transport.h feeds
// it), so the whole protocol can be driven with strings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    std::string text;
    Json structured;  // an object, or null for none
    bool is_error = false;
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
};

class Server {
public:
    Server(std::string name, std::string version, std::vector<Tool> tools);

    /// Handles one line of input: a request, a notification, a response or a batch.
    /// Returns the line to write back, or nothing (notifications, responses, blank
    /// lines). Never throws.
    std::optional<std::string> handle_line(std::string_view line);

    /// The same for a parsed message.
    std::optional<Json> handle_message(const Json& message);

    /// The revision agreed in initialize (empty before it).
    const std::string& protocol_version() const { return protocol_version_; }
    bool client_initialized() const { return client_initialized_; }

private:
    Json dispatch(const std::string& method, const Json& params);
    Json initialize(const Json& params);
    Json list_tools() const;
    Json call_tool(const Json& params);
    /// True when the agreed revision is at least `revision` (dates compare as text).
    bool speaks(std::string_view revision) const;

    std::string name_;
    std::string version_;
    std::vector<Tool> tools_;
    std::string protocol_version_;
    bool client_initialized_ = false;
};

}  // namespace qiv::mcp
