// qiv send TARGET [BODY]: one message, straight to the listener or into its spool.
#include <cstdio>
#include <memory>

#include "base/utf8.h"
#include "cli/common.h"
#include "platform/console.h"
#include "wire/frames.h"

namespace qiv::cli {
namespace {

struct SendArgs {
    std::string target;
    std::string body;
    std::string from;
    CLI::Option* body_opt = nullptr;
    CLI::Option* from_opt = nullptr;
};

std::string read_all_stdin() {
    std::string text;
    char buffer[65536];
    for (;;) {
        std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
        text.append(buffer, got);
        if (got < sizeof buffer) break;
    }
    return text;
}

}  // namespace

Command add_send_command(CLI::App& app) {
    auto args = std::make_shared<SendArgs>();
    CLI::App* cmd = app.add_subcommand(
        "send",
        "Send a message to a perch. A running listener gets it over loopback TCP; otherwise it\n"
        "waits in the perch's spool until a listener starts. Reads stdin when BODY is omitted.");
    cmd->add_option("TARGET", args->target, "The receiving perch id")->required();
    args->body_opt = cmd->add_option("BODY", args->body, "The message; all of stdin when omitted");
    args->from_opt = cmd->add_option("--from", args->from, "The sending perch id (replies go there)")->type_name("ID");
    cmd->footer("Examples:\n  qiv send lead --from lead-w1 \"tests are green\"\n  git diff | qiv send lead\n\n" +
                environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       if (auto ok = check_id("TARGET", args->target); !ok) return std::unexpected(ok.error());
                       if (args->from_opt->count() > 0) {
                           if (auto ok = check_id("--from", args->from); !ok) return std::unexpected(ok.error());
                       }
                       std::string body = args->body_opt->count() > 0 ? args->body : read_all_stdin();
                       if (!is_valid_utf8(body)) return usage("the message read from stdin is not valid UTF-8");
                       if (auto sent = send_message(args->target, args->from, body); !sent) {
                           write_stderr_line("qiv: " + sent.error());
                           return kExitFailure;
                       }
                       return 0;
                   }};
}

}  // namespace qiv::cli
