// qiv release ID [--from SENDER] and qiv drop ID --from SENDER --throttled: a
// person's say over the messages held back by the pair budget.
#include <memory>
#include <optional>

#include "cli/common.h"
#include "operator/views.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "store/pair_budget.h"

namespace qiv::cli {
namespace {

// Two commands act on the messages the pair budget holds back for a perch: one lets them through,
// the other deletes them. Both fill the same argument struct, check the ids, refuse a perch that
// was never seen, and then make a single store call whose result is the number of messages
// affected. Release may cover all senders or one, while drop needs a sender. A count of zero is a
// success with its own wording, and a failed store call gives the failure exit code.
struct HeldArgs {
    std::string id;
    std::string from;
    bool throttled = false;
    bool quiet = false;
    CLI::Option* from_opt = nullptr;
};

// Gives "1 held message" and "12 held messages". Both callers handle zero before they get here.
std::string messages_text(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " held message" : " held messages");
}

Checked<void> check_args(const HeldArgs& args) {
    if (auto ok = check_id("ID", args.id); !ok) return ok;
    // Tests whether --from was given, not whether it is empty, so an explicit empty value is
    // validated too. The sender has its own check, apart from the one for ID, because it may be of
    // the form MACHINE:PERCH.
    if (args.from_opt->count() > 0) {
        if (auto valid = validate_sender_id(args.from); !valid) return usage("--from: " + valid.error());
    }
    return {};
}

int run_release(const HeldArgs& args) {
    // Asked first, so a mistyped ID ends as an error instead of reading as "Nothing held".
    if (operator_view::never_seen(args.id)) return no_such_perch(args.id);
    const bool one_sender = args.from_opt->count() > 0;
    // No sender means the messages of all senders. The view points into args, which outlives the
    // call.
    auto released = release_held(perch_path(args.id), one_sender ? std::optional<std::string_view>(args.from)
                                                                  : std::nullopt);
    if (!released) {
        write_stderr_line("qiv: cannot release the held messages of " + args.id + ": " + released.error().message);
        return kExitFailure;
    }
    // --quiet silences the result line alone; the errors above have already been written by then.
    if (args.quiet) return 0;
    const std::string from = one_sender ? " from " + args.from : "";
    if (*released == 0) {
        write_stdout_line("Nothing held for " + args.id + from + ".");
    } else {
        write_stdout_line("Released " + messages_text(*released) + from + " to " + args.id +
                          "; its listener shows them in order.");
    }
    return 0;
}

int run_drop(const HeldArgs& args) {
    if (operator_view::never_seen(args.id)) return no_such_perch(args.id);
    // args.from can be used without a look at its count because the parser requires --from for
    // this command.
    auto dropped = drop_held(perch_path(args.id), args.from);
    if (!dropped) {
        write_stderr_line("qiv: cannot drop the held messages of " + args.id + ": " + dropped.error().message);
        return kExitFailure;
    }
    if (!args.quiet) {
        // With 3 messages from lead to worker this reads "Dropped 3 held messages from lead to
        // worker."; with none it says so and still returns 0.
        write_stdout_line(*dropped == 0 ? "Nothing held for " + args.id + " from " + args.from + "."
                                        : "Dropped " + messages_text(*dropped) + " from " + args.from + " to " +
                                              args.id + ".");
    }
    return 0;
}

}  // namespace

Command add_release_command(CLI::App& app) {
    // The options below keep references to these fields and fill them after this function has
    // returned, so the struct is shared with the action that reads it.
    auto args = std::make_shared<HeldArgs>();
    CLI::App* cmd = app.add_subcommand(
        "release",
        "Let the messages held back for a perch by the pair budget through now: its listener\n"
        "shows them in the order they were sent. With --from, only those of that sender. They\n"
        "count against their pair from now, so a pair that goes on is held again once over its\n"
        "budget. Says how many; nothing held is not an error. An ID with no perch is (exit 1).");
    cmd->add_option("ID", args->id, "The receiving perch")->required();
    args->from_opt = cmd->add_option("--from", args->from, "Only the messages of this sender (a perch id or MACHINE:PERCH)");
    add_quiet_flag(cmd, args->quiet);
    cmd->footer("Examples:\n  qiv status                     # worker's line: throttled: lead, 12 held, ...\n"
                "  qiv release worker --from lead\n\n" +
                environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       // Runs before the perch is looked up, so a malformed id is a usage error
                       // and not an unknown perch.
                       if (auto ok = check_args(*args); !ok) return std::unexpected(ok.error());
                       return run_release(*args);
                   }};
}

Command add_drop_command(CLI::App& app) {
    // A struct of its own, not shared with release: each command's from_opt must point at the
    // option registered on that command.
    auto args = std::make_shared<HeldArgs>();
    CLI::App* cmd = app.add_subcommand(
        "drop",
        "Delete the messages that the pair budget holds back from one sender to a perch; they\n"
        "are never shown. Says how many; nothing held is not an error. An ID with no perch is\n"
        "(exit 1). Messages that are not held are never touched.");
    cmd->add_option("ID", args->id, "The receiving perch")->required();
    args->from_opt =
        cmd->add_option("--from", args->from, "The sender whose held messages go (a perch id or MACHINE:PERCH)")
            ->required();
    // The parser insists on the flag, so the action runs only when it was given and run_drop has
    // no need to read it.
    cmd->add_flag("--throttled", args->throttled, "Required: what is dropped, the messages held by the budget")
        ->required();
    add_quiet_flag(cmd, args->quiet);
    cmd->footer("Examples:\n  qiv drop worker --from lead --throttled\n\n" + environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       if (auto ok = check_args(*args); !ok) return std::unexpected(ok.error());
                       // The store result is turned into text and an exit code in run_drop; only
                       // argument errors leave through the unexpected path above.
                       return run_drop(*args);
                   }};
}

}  // namespace qiv::cli
