// qiv's operations as MCP tools. Each tool checks its arguments the way the
// command line checks its own and then calls the same function the command does.
#pragma once

#include <vector>

#include "mcp/server.h"

namespace qiv::mcp {

/// Every tool `qiv mcp` offers, in the order tools/list shows them.
std::vector<Tool> qiv_tools();

}  // namespace qiv::mcp
