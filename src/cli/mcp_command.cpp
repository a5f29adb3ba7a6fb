#include "cli/mcp_command.h"

#include "mcp/server.h"
#include "mcp/stdio_transport.h"
#include "mcp/tools.h"

namespace qiv::cli {

int run_mcp() {
    mcp::Server server("qiv", "1.11.19", mcp::qiv_tools());
    mcp::serve_stdio(server);
    return 0;
}

}  // namespace qiv::cli
