// qiv mcp: serves qiv's operations as MCP tools on standard input and output.
#include "cli/common.h"
#include "mcp/server.h"
#include "mcp/stdio_transport.h"
#include "mcp/tools.h"

namespace qiv::cli {

Command add_mcp_command(CLI::App& app) {
    CLI::App* cmd = app.add_subcommand(
        "mcp",
        "Serve qiv's operations as MCP tools: JSON-RPC 2.0 on stdin and stdout, one message per\n"
        "line, until end of input. A host runs it as a stdio server: command qiv, arguments mcp.");
    return Command{cmd, []() -> Checked<int> {
                       mcp::Server server("qiv", "1.11.19", mcp::qiv_tools());
                       mcp::serve_stdio(server);
                       return 0;
                   }};
}

}  // namespace qiv::cli
