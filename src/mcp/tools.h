// qiv's operations as MCP tools. Each tool checks its arguments the way the
// command line checks its own and then calls the same function the command does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server.h"

namespace qiv::mcp {

class Inbox;

/// wait_for_messages waits this long unless told otherwise, and never longer than
/// kMaxWaitSecs, so that a host's own time-out for a call is not reached first.
inline constexpr std::int64_t kDefaultWaitSecs = 30;
inline constexpr std::int64_t kMaxWaitSecs = 300;

/// Every tool `qiv mcp` offers, in the order tools/list shows them.
std::vector<Tool> qiv_tools();

/// The tools of a session that speaks for the perch of `inbox` (qiv mcp --as ID):
/// read_messages and wait_for_messages hand out what arrives in `inbox`, and
/// send_message's `from` and schedule_pulse's `perch` default to the perch.
/// `unavailable` says, before each inbox call, why the inbox cannot serve (the
/// call then answers that, as an error); nothing while it can. `inbox` must
/// outlive the tools.
std::vector<Tool> qiv_tools(Inbox& inbox, std::function<std::optional<std::string>()> unavailable = {});

}  // namespace qiv::mcp
