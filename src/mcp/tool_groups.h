// The tools of qiv mcp, by group; tools.cpp puts them in the order tools/list shows.
// `own_id`: the perch a session speaks for (qiv mcp --as), the default sender and
// pulse perch.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "mcp/server.h"

namespace qiv::mcp {

class Inbox;

/// Why the inbox cannot serve now (nothing while it can).
using InboxUnavailable = std::function<std::optional<std::string>()>;

// send_tool.cpp
Tool send_message_tool(const std::optional<std::string>& own_id);

// pulse_tools.cpp
Tool schedule_pulse_tool(const std::optional<std::string>& own_id);
Tool list_pulses_tool(const std::optional<std::string>& own_id);
Tool cancel_pulse_tool(const std::optional<std::string>& own_id);

// view_tools.cpp
Tool status_tool();
Tool peek_tool(const std::optional<std::string>& own_id);
Tool who_tool(const std::optional<std::string>& own_id);

// inbox_tools.cpp: `inbox` must outlive the tools.
Tool read_messages_tool(Inbox& inbox, InboxUnavailable unavailable);
Tool wait_for_messages_tool(Inbox& inbox, InboxUnavailable unavailable);

}  // namespace qiv::mcp
