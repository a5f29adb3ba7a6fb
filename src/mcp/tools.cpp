/*
 * Builds the MCP tool lists from one factory call per tool; without an inbox the factories get no
 * perch id to fall back on, and the two tools that read an inbox are left out.
 */
#include "mcp/tools.h"

#include "mcp/inbox.h"
#include "mcp/tool_groups.h"

namespace qiv::mcp {

std::vector<Tool> qiv_tools() {
    return {send_message_tool(std::nullopt), schedule_pulse_tool(std::nullopt), list_pulses_tool(std::nullopt),
            cancel_pulse_tool(std::nullopt),  who_tool(std::nullopt),            status_tool(),
            peek_tool(std::nullopt)};
}

std::vector<Tool> qiv_tools(Inbox& inbox, std::function<std::optional<std::string>()> unavailable) {
    // Read once, so that the factories that take an id share the same one; status_tool takes none.
    const std::optional<std::string> own_id = inbox.own_id();
    return {read_messages_tool(inbox, unavailable),
            wait_for_messages_tool(inbox, unavailable),
            send_message_tool(own_id),
            schedule_pulse_tool(own_id),
            list_pulses_tool(own_id),
            cancel_pulse_tool(own_id),
            who_tool(own_id),
            status_tool(),
            peek_tool(own_id)};
}

}  // namespace qiv::mcp
