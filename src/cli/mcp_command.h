// `qiv mcp`: serves qiv's operations as MCP tools on standard input and output.
#pragma once

namespace qiv::cli {

/// Serves until end of input; returns the exit code (0).
int run_mcp();

}  // namespace qiv::cli
