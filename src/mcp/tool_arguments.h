// What every MCP tool does with its arguments and schemas: refuse what the schema
// does not name, read typed members, and turn an argument problem into an error
// result worded for the agent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "mcp/server.h"

namespace qiv::mcp {

/// An argument problem, worded for the agent.
struct BadArgument {
    std::string what;
};

/// Refuses members the schema does not name, so that a misspelt argument is
/// reported instead of silently ignored.
void check_known(const Json& arguments, const Json& schema);

/// The member as text, or nothing when it is absent or null; throws BadArgument
/// for any other type.
std::optional<std::string> optional_string(const Json& arguments, const std::string& key);

/// As optional_string, and throws BadArgument when it is absent.
std::string required_string(const Json& arguments, const std::string& key);

/// A whole number that fits 64 signed bits; 5.0 counts, 5.5 does not.
std::optional<std::int64_t> optional_integer(const Json& arguments, const std::string& key);

/// true or false; false when absent or null.
bool optional_flag(const Json& arguments, const std::string& key);

/// Text an agent is to read must say something (as on the command line).
void check_not_empty(const std::string& key, const std::string& text);

void check_perch_id(const std::string& key, const std::string& id);

/// The perch a tool acts on: "perch" when given, else the id the session speaks
/// for (qiv mcp --as); checked against the id rules. Without either, "\"perch\" is
/// required".
std::string perch_argument(const Json& arguments, const std::optional<std::string>& own_id);

/// Runs a tool body, turning an argument problem into an error result.
template <class Body>
ToolResult guarded(const Json& arguments, const Json& schema, Body&& body) {
    try {
        check_known(arguments, schema);
        return body();
    } catch (const BadArgument& bad) {
        return tool_error("Invalid arguments: " + bad.what);
    }
}

Json string_property(std::string description);

/// A closed object: members other than `properties` are refused.
Json object_schema(Json properties, Json required);

/// The "perch" property; its description names the default when the session
/// speaks for a perch.
Json perch_property(const std::optional<std::string>& own_id = std::nullopt, const std::string& what = "Perch id");

/// The names a tool's schema requires: `others`, with "perch" first unless it
/// defaults to the session's own id.
Json required_with_perch(const std::optional<std::string>& own_id, std::initializer_list<const char*> others = {});

/// The same text `qiv status --json` and `qiv peek --json` print.
std::string json_text(const Json& value);

}  // namespace qiv::mcp
