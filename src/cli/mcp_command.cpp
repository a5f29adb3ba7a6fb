// qiv mcp [--as ID [--force]]: serves qiv's operations as MCP tools on standard
// input and output; with --as, the session speaks for the perch ID and is its
// listener, with an inbox its agent reads through tools.
#include <memory>

#include "cli/common.h"
#include "mcp/server.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "mcp/tools.h"

namespace qiv::cli {
namespace {

// Serves MCP on standard input and output in one of two modes, chosen by whether --as was given.
// Without it the general tools are served until serve_stdio returns, and the exit code is 0. With
// it the id and the home are checked, --force takes the perch over, and a PerchSession is started
// before a server is built on its inbox, its state and its instructions. That session then runs
// the server and ends the process itself.
constexpr std::string_view kServerVersion = kVersion;

struct McpArgs {
    std::string as;
    bool force = false;
    // Points at an option the CLI::App owns. Its count tells whether --as was given, which the
    // text cannot: an empty value looks the same as no option.
    CLI::Option* as_opt = nullptr;
};

}  // namespace

Command add_mcp_command(CLI::App& app) {
    auto args = std::make_shared<McpArgs>();
    CLI::App* cmd = app.add_subcommand(
        "mcp",
        "Serve qiv to an AI agent as an MCP server: JSON-RPC 2.0 on stdin and stdout, one message\n"
        "per line, until end of input; diagnostics go to stderr only. A host runs it as a stdio\n"
        "server: command qiv, arguments [\"mcp\", \"--as\", \"ID\"].\n\n"
        "With --as ID the session speaks for the perch ID: it is ID's listener for as long as it\n"
        "runs (the same claim, DUPLICATE and --force rules, pulses and stop requests as 'qiv poll\n"
        "ID listen'), and what arrives for ID waits in an inbox that the agent reads with\n"
        "read_messages and wait_for_messages instead of being printed. If a listener of another\n"
        "kind already runs for ID, its output is the agent's inbox and the inbox tools say so.\n"
        "Another MCP session that holds ID refuses this one (DUPLICATE on stderr, exit code 1).\n"
        "The session ends at end of input, or when its listener is stopped (qiv stop ID).");
    args->as_opt = cmd->add_option("--as", args->as,
                                   "Speak for the perch ID: listen for it, and send, schedule, list, cancel\n"
                                   "and peek as it by default (every tool's perch defaults to ID)")
                       ->type_name("ID");
    cmd->add_flag("--force", args->force,
                  "With --as: take the perch over (a running listener of it is asked to end first)");
    cmd->footer(
        "Tools: read_messages, wait_for_messages (with --as), send_message, schedule_pulse,\n"
        "list_pulses, cancel_pulse, who, status, peek.\n\n"
        "Host configuration:\n"
        "  { \"mcpServers\": { \"qiv\": { \"command\": \"qiv\", \"args\": [\"mcp\", \"--as\", \"lead\"] } } }\n\n"
        "Examples:\n  qiv mcp --as lead\n  qiv mcp --as lead --force\n  qiv mcp\n\n" +
        environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       if (args->as_opt->count() == 0) {
                           // The parser accepts --force alone, so the dependence on --as is
                           // enforced here, as a usage error and before anything is served.
                           if (args->force) return usage("--force goes with --as ID");
                           mcp::Server server("qiv", std::string(kServerVersion), mcp::qiv_tools());
                           mcp::serve_stdio(server);
                           return 0;
                       }
                       if (auto ok = check_id("--as", args->as); !ok) return std::unexpected(ok.error());
                       if (auto failed = unusable_home()) return *failed;
                       if (args->force) {
                           // The old listener has to be gone before the session below tries to
                           // claim the perch. A returned value is the exit code of a takeover that
                           // failed, and no session is made then.
                           if (auto failed = take_over(args->as)) return *failed;
                       }
                       // serve() never returns: the session ends the process itself.
                       mcp::PerchSession session(args->as, args->force);
                       // A refused start ends the command before a server exists, so no request is
                       // read from standard input.
                       if (session.start() == mcp::PerchSession::Start::refused) return kExitFailure;
                       // The tools hold a lambda that refers to session, so session must be
                       // declared before server and outlive it.
                       mcp::Server server("qiv", std::string(kServerVersion),
                                          mcp::qiv_tools(session.inbox(), [&session] { return session.unavailable(); }),
                                          session.instructions());
                       // No return follows although the callback has a result type, so this relies
                       // on serve() ending the process; if it could come back, a return value
                       // would be needed here.
                       session.serve(server);
                   }};
}

}  // namespace qiv::cli
