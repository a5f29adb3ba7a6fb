// qiv forget ID: removes a perch nothing uses (a mistyped send's, a finished
// worker's), with its pulse file and registry row.
#include <memory>

#include "cli/common.h"
#include "operator/forget.h"
#include "platform/console.h"

namespace qiv::cli {
namespace {

// Removes a perch through operator_view::forget_perch and turns the outcome into text and an exit
// code. add_forget_command binds the parsed arguments to a ForgetArgs, and the callback it returns
// checks the id and the home before run_forget acts on them. An outcome other than forgotten ends
// in a stderr line and exit code 1; success is told on stdout unless --quiet was given. work_text
// words what waited in the perch for both the refusal and the success line.
struct ForgetArgs {
    std::string id;
    bool force = false;
    bool quiet = false;
};

// The singular is used for exactly 1, so a count of 0 would read as a plural; work_text leaves
// zeros out before calling.
std::string counted(std::int64_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

/// "2 undelivered messages and 1 pending pulse", leaving out what is zero.
std::string work_text(const operator_view::ForgetOutcome& outcome) {
    std::string text;
    if (outcome.messages > 0) text = counted(outcome.messages, "undelivered message", "undelivered messages");
    if (outcome.pulses > 0) {
        // The joiner appears only when messages were named first: 0 messages and 3 pulses give "3
        // pending pulses". With both at zero the result is empty, which run_forget tests for.
        text += (text.empty() ? "" : " and ") + counted(outcome.pulses, "pending pulse", "pending pulses");
    }
    return text;
}

int run_forget(const ForgetArgs& args) {
    using Kind = operator_view::ForgetOutcome::Kind;
    const std::string& id = args.id;
    // --force decides only what happens to waiting work. The listening and has_nested outcomes are
    // refusals below whatever the flag says.
    auto outcome = operator_view::forget_perch(id, args.force ? operator_view::PendingWork::drop
                                                              : operator_view::PendingWork::keep);
    switch (outcome.kind) {
        case Kind::unknown: return no_such_perch(id);
        case Kind::listening:
            write_stderr_line("qiv: a listener is running for " + id +
                              (outcome.pid ? " (pid " + std::to_string(*outcome.pid) + ")" : "") +
                              "; stop it first: qiv stop " + id + " --wait");
            return kExitFailure;
        case Kind::has_nested: {
            std::string names;
            for (const auto& name : outcome.nested) names += (names.empty() ? "" : ", ") + name;
            write_stderr_line("qiv: perches are nested under " + id + " (" + names + "); forget them first");
            return kExitFailure;
        }
        case Kind::holds_pending: {
            // work_text is empty when the unreadable spool is the only obstacle, so the spool
            // clause then stands without ", and ". With 2 pulses as well the line reads "2 pending
            // pulses, and a spool that cannot be read (...)".
            std::string what = work_text(outcome);
            if (outcome.spool_error) {
                what += std::string(what.empty() ? "" : ", and ") + "a spool that cannot be read (" +
                        *outcome.spool_error + ")";
            }
            write_stderr_line("qiv: " + id + " holds " + what + "; qiv forget " + id + " --force drops them");
            return kExitFailure;
        }
        case Kind::failed:
            write_stderr_line("qiv: cannot forget " + id + ": " + outcome.error);
            return kExitFailure;
        // The one outcome that leaves the switch without returning, so the code after it deals
        // with success alone.
        case Kind::forgotten: break;
    }
    if (!args.quiet) {
        std::string dropped = work_text(outcome);
        // A forced removal can succeed over a spool that gave no message count; saying so keeps
        // the line from reading as if nothing was lost, as in "Forgot lead-w9; dropped 1 pending
        // pulse and an unreadable spool."
        if (outcome.spool_error) dropped += std::string(dropped.empty() ? "" : " and ") + "an unreadable spool";
        write_stdout_line("Forgot " + id + (dropped.empty() ? "." : "; dropped " + dropped + "."));
    }
    return 0;
}

}  // namespace

Command add_forget_command(CLI::App& app) {
    // CLI11 keeps references to these fields and writes them during the parse, after this function
    // has returned; the callback's copy of the pointer keeps them alive until then.
    auto args = std::make_shared<ForgetArgs>();
    CLI::App* cmd = app.add_subcommand(
        "forget",
        "Remove a perch that nothing uses: its directory (with its spool and record), its pulse\n"
        "file and its registry row, as if it had never been. Refused while a listener runs for\n"
        "it, while perches are nested under it, and, without --force, while messages or pulses\n"
        "wait there. An ID with no perch is an error (exit 1).");
    cmd->add_option("ID", args->id, "The perch id")->required();
    cmd->add_flag("--force", args->force, "Drop waiting messages and pending pulses too, saying how many");
    add_quiet_flag(cmd, args->quiet);
    cmd->footer("Examples:\n  qiv send lead-w9 \"oops\"      # meant lead-w1\n  qiv forget lead-w9 --force\n\n" +
                environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       // The id comes first because a bad one is a usage error, reported before
                       // the home is looked at.
                       if (auto ok = check_id("ID", args->id); !ok) return std::unexpected(ok.error());
                       if (auto failed = unusable_home()) return *failed;
                       return run_forget(*args);
                   }};
}

}  // namespace qiv::cli
