// qiv send TARGET [BODY]: one message, straight to the listener or into its spool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/utf8.h"
#include "cli/common.h"
#include "operator/views.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "wire/frames.h"

namespace qiv::cli {
namespace {

struct SendArgs {
    std::string target;
    std::string body;
    std::string from;
    bool quiet = false;
    CLI::Option* body_opt = nullptr;
    CLI::Option* from_opt = nullptr;
};

std::string read_all_stdin() {
    // Straight into the message, in blocks that grow with it: a large body is read
    // in few calls and copied once.
    std::string text;
    std::size_t block = 64 * 1024;
    for (;;) {
        const std::size_t filled = text.size();
        std::size_t got = 0;
        text.resize_and_overwrite(filled + block, [&](char* data, std::size_t) {
            got = std::fread(data + filled, 1, block, stdin);
            return filled + got;
        });
        if (got < block) break;
        block = std::min<std::size_t>(block * 2, 16 * 1024 * 1024);
    }
    return text;
}

/// Someone running `qiv send ID` by hand would otherwise face a silent wait.
void hint_when_typing() {
    if (!platform::stdin_is_terminal()) return;
    write_stderr_line(std::string("qiv: reading the message from standard input; end it with ") +
                      (platform::is_windows() ? "Ctrl-Z and Enter" : "Ctrl-D") + ", or give it as BODY");
}

/// No perch directory and no registry row: nobody has listened as this id yet, which
/// is how swapped arguments or a mistyped id look.
bool never_seen(const std::string& id) {
    return !path_exists(operator_view::perch_dir_of(id)) && !operator_view::registered(id);
}

/// The line `qiv send` prints for a message that went direct or into the spool.
std::string outcome_line(const std::string& target, const SendOutcome& outcome) {
    switch (outcome.reason) {
    case SendReason::shown: return "delivered to " + target + " (shown to its agent)";
    case SendReason::held:
        return "delivered to " + target +
               " (held: its agent is busy; shown when it is idle again, within 5 min at most)";
    case SendReason::no_listener: return "queued for " + target + " (no listener running)";
    case SendReason::no_answer:
        return "queued for " + target + " (its listener did not answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSendConfirmTimeout).count()) + " s)";
    case SendReason::not_taken:
        return "queued for " + target + " (its listener closed the connection without taking it)";
    case SendReason::port_held_by_another_user: return "queued for " + target + " (its port is held by another user)";
    case SendReason::too_large:
        return "queued for " + target + " (" + std::to_string(outcome.frame_bytes) +
               " bytes is more than a message over the wire may carry, " + std::to_string(kMaxFrameBytes) +
               "; kept whole in its spool)";
    }
    return "queued for " + target;
}

int send_and_say(const SendArgs& args, const std::string& body) {
    // Asked before sending: the spool write creates the perch directory.
    const bool unknown = !is_remote_id(args.target) && never_seen(args.target);
    SendOutcome outcome = deliver_message(args.target, args.from, body);
    switch (outcome.route) {
        case SendRoute::direct:
        case SendRoute::spooled:
            if (!args.quiet) write_stdout_line(outcome_line(args.target, outcome));
            if (outcome.reason == SendReason::port_held_by_another_user) {
                write_stderr_line("qiv: warning: the registered port of " + args.target + " (" + outcome.address +
                                  ") is held by another user (" + outcome.error +
                                  "); nothing was sent to it, the message waits in the spool");
            }
            if (outcome.route == SendRoute::spooled && unknown) {
                write_stderr_line("note: no perch '" + args.target +
                                  "' exists yet; the message waits until a listener starts for it");
            }
            return 0;
        case SendRoute::outbox:
            if (!args.quiet) write_stdout_line("queued for " + args.target + " (relay outbox)");
            return 0;
        case SendRoute::refused:
        case SendRoute::lost: break;
    }
    write_stderr_line("qiv: " + outcome.error);
    return kExitFailure;
}

}  // namespace

Command add_send_command(CLI::App& app) {
    auto args = std::make_shared<SendArgs>();
    CLI::App* cmd = app.add_subcommand(
        "send",
        "Send a message to a perch. A running listener gets it over loopback TCP; otherwise it\n"
        "waits in the perch's spool until a listener starts. Reads stdin when BODY is omitted.\n"
        "Prints 'delivered to ID (...)' (shown to its agent, or held while the agent is busy)\n"
        "or 'queued for ID (...)' with the reason. A TARGET of the form MACHINE:PERCH is a perch\n"
        "on another machine: the message waits in this machine's relay outbox ('queued for\n"
        "MACHINE:PERCH (relay outbox)') until 'qiv relay' carries it there.");
    cmd->add_option("TARGET", args->target, "The receiving perch id, or MACHINE:PERCH")->required();
    args->body_opt = cmd->add_option("BODY", args->body, "The message; all of stdin when omitted");
    args->from_opt = cmd->add_option("--from", args->from, "The sending perch id (replies go there)")->type_name("ID");
    add_quiet_flag(cmd, args->quiet);
    cmd->footer("Examples:\n  qiv send lead --from lead-w1 \"tests are green\"\n  git diff | qiv send lead\n\n" +
                environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       if (auto ok = check_target("TARGET", args->target); !ok) return std::unexpected(ok.error());
                       if (args->from_opt->count() > 0) {
                           if (auto ok = check_id("--from", args->from); !ok) return std::unexpected(ok.error());
                       }
                       std::string body;
                       if (args->body_opt->count() > 0) {
                           body = args->body;
                       } else {
                           hint_when_typing();
                           body = read_all_stdin();
                       }
                       if (!is_valid_utf8(body)) return usage("the message read from stdin is not valid UTF-8");
                       if (auto ok = check_body("the message", body); !ok) return std::unexpected(ok.error());
                       return send_and_say(*args, body);
                   }};
}

}  // namespace qiv::cli
