// qiv peek ID: the perch's undelivered messages, marking nothing.
#include <memory>

#include "cli/common.h"
#include "operator/views.h"
#include "perch/home.h"
#include "platform/console.h"

namespace qiv::cli {
namespace {

// Shows what waits in one perch, as indented text or, with --json, as a JSON array. The callback
// from add_peek_command checks the id, then run_peek makes sure the perch exists, reads its
// messages and prints them. An unknown perch or an unreadable spool is a stderr line and exit code
// 1, while an empty perch is a success.
struct PeekArgs {
    std::string id;
    bool json = false;
};

int run_peek(const PeekArgs& args) {
    make_shared_entries_private(operator_view::home_path());
    // Asked before the spool is read, so that a mistyped id fails with exit code 1 instead of
    // passing for a perch with no messages.
    if (auto unknown = operator_view::unknown_perch(args.id)) {
        write_stderr_line("qiv: " + *unknown);
        return kExitFailure;
    }
    auto messages = operator_view::peek_messages(args.id);
    if (!messages) {
        write_stderr_line("qiv: cannot read the spool of " + args.id + ": " + messages.error());
        return kExitFailure;
    }
    if (args.json) {
        // Tested before the empty case, so scripts get JSON even when nothing waits. The replace
        // handler puts U+FFFD in place of invalid UTF-8, on which dump would otherwise throw.
        write_stdout_line(
            operator_view::to_json(*messages).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        return 0;
    }
    if (messages->empty()) {
        write_stdout_line("No undelivered messages for " + args.id + ".");
        return 0;
    }
    for (std::size_t i = 0; i < messages->size(); ++i) {
        const auto& message = (*messages)[i];
        if (i > 0) write_stdout_line("");
        std::string head = "[" + std::to_string(i + 1) + "] " + message.time + "  from " +
                           (message.from.empty() ? "(unknown)" : message.from);
        if (message.deferred) head += "  (deferred)";
        if (message.throttled_until) head += "  (throttled: released from " + *message.throttled_until + ")";
        write_stdout_line(head);
        // Splits the body at each newline so every line gets the indent. For "ab\ncd" the first
        // pass finds end 2 and prints "ab", then start 3 finds no newline, prints "cd" and stops.
        // An empty body still prints one line, of just the indent, and a trailing newline adds
        // another such line.
        std::size_t start = 0;
        while (true) {
            std::size_t end = message.body.find('\n', start);
            write_stdout_line("    " + message.body.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return 0;
}

}  // namespace

Command add_peek_command(CLI::App& app) {
    // Shared with the callback, because CLI11 fills the fields through references after this
    // function has returned.
    auto args = std::make_shared<PeekArgs>();
    CLI::App* cmd = app.add_subcommand(
        "peek",
        "Show the perch's undelivered messages, oldest first: sender, local time, whether the\n"
        "sender deferred it or the pair budget holds it (and until when), and the body. Marks\n"
        "nothing delivered and changes no file. An ID with no perch is an error (exit 1), as\n"
        "in qiv status.");
    cmd->add_option("ID", args->id, "The perch id")->required();
    cmd->add_flag("--json", args->json, "Print a JSON array instead, for scripts");
    cmd->footer("Examples:\n  qiv peek lead\n  qiv peek lead --json\n\n" + environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       if (auto ok = check_id("ID", args->id); !ok) return std::unexpected(ok.error());
                       return run_peek(*args);
                   }};
}

}  // namespace qiv::cli
