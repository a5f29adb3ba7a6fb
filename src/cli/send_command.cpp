// qiv send TARGET [BODY], or --to/--all/--under [BODY]: one message, straight to
// each listener or into each spool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/utf8.h"
#include "cli/common.h"
#include "operator/views.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "wire/reply_wait.h"
#include "wire/send_policy.h"

namespace qiv::cli {
namespace {

// Sends one message body to one or more perches, and can then wait for the answer of a single one.
// The action checks the addressing and wait options, settles the list of targets, and only then
// reads the body, so that a wrong command line fails before anyone types a message. Each target
// goes through send_and_say, which delivers, reports the outcome and returns whether the message
// was taken; send_to_each and ask_and_wait turn that into an exit code. With --to, --all or
// --under the first argument is the body rather than a target, and the checks and the action both
// depend on that switch.
struct SendArgs {
    std::string target;  // the first argument: TARGET, or BODY when --to, --all or --under names the perches
    std::string body;
    std::vector<std::string> to;
    bool all = false;
    std::string under;
    std::string from;
    bool quiet = false;
    bool urgent = false;
    std::vector<std::string> wait_reply;  // the SECONDS given with --wait-reply, if any
    std::chrono::seconds reply_wait{0};   // once checked
    // These pointers are set by add_send_command and are null before it. The three helpers below
    // read them, so they may be called only once the options are registered.
    CLI::Option* wait_reply_opt = nullptr;
    CLI::Option* target_opt = nullptr;
    CLI::Option* body_opt = nullptr;
    CLI::Option* from_opt = nullptr;
    CLI::Option* to_opt = nullptr;
    CLI::Option* under_opt = nullptr;

    // True when options name the perches. In that case target holds BODY and body must stay empty,
    // which check_addressing enforces.
    bool several() const { return to_opt->count() > 0 || all || under_opt->count() > 0; }
    // Counts the option rather than testing the string, so an explicit empty --from is checked and
    // refused or accepted by check_id instead of passing as absent.
    bool has_from() const { return from_opt->count() > 0; }
    bool waits_for_reply() const { return wait_reply_opt->count() > 0; }
};

constexpr std::int64_t kDefaultReplyWaitSecs = 300;
// One day. The limit also keeps the value well inside the signed type it is converted to.
constexpr std::int64_t kMaxReplyWaitSecs = 86400;

std::string read_all_stdin() {
    // Straight into the message, in blocks that grow with it: a large body is read
    // in few calls and copied once.
    std::string text;
    // Doubles after each full block up to 16 MiB. A 100 KiB body takes a full read of 64 KiB and
    // then 36 KiB of a 128 KiB block, which ends the loop.
    std::size_t block = 64 * 1024;
    for (;;) {
        const std::size_t filled = text.size();
        std::size_t got = 0;
        // Grows the string without first filling the new part with zeros. The callback returns the
        // length to keep, so the unused tail of a short read is cut off and the earlier text stays
        // in place.
        text.resize_and_overwrite(filled + block, [&](char* data, std::size_t) {
            got = std::fread(data + filled, 1, block, stdin);
            return filled + got;
        });
        // fread returns less than it was asked for only at the end of input or on a read error,
        // and either ends the loop. A body of exactly 64 KiB needs one more read, which returns 0.
        if (got < block) break;
        block = std::min<std::size_t>(block * 2, 16 * 1024 * 1024);
    }
    return text;
}

/// Someone running `qiv send ID` by hand would otherwise face a silent wait.
void hint_when_typing() {
    // With a pipe or a file on standard input nobody is waiting at a keyboard, so nothing is
    // printed.
    if (!platform::stdin_is_terminal()) return;
    write_stderr_line(std::string("qiv: reading the message from standard input; end it with ") +
                      (platform::is_windows() ? "Ctrl-Z and Enter" : "Ctrl-D") + ", or give it as BODY");
}

/// The line `qiv send` prints for a message that went direct or into the spool.
std::string outcome_line(const std::string& target, const SendOutcome& outcome, std::string_view sender) {
    switch (outcome.reason) {
    case SendReason::shown: return "delivered to " + target + " (shown to its agent)";
    case SendReason::held:
        return "delivered to " + target +
               " (held: its agent is busy; shown when it is idle again, within 5 min at most)";
    case SendReason::no_listener: return "queued for " + target + " (no listener running)";
    case SendReason::no_answer:
        // The cast drops any fraction of a second, so the text shows whole seconds of the timeout.
        return "queued for " + target + " (its listener did not answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSendConfirmTimeout).count()) + " s)";
    case SendReason::not_taken:
        return "queued for " + target + " (its listener closed the connection without taking it)";
    case SendReason::port_held_by_another_user: return "queued for " + target + " (its port is held by another user)";
    case SendReason::too_large:
        // Names both the size of the frame and the limit, so the sender can see how far over the
        // message was. It still counts as queued.
        return "queued for " + target + " (" + std::to_string(outcome.frame_bytes) +
               " bytes is more than a message over the wire may carry, " + std::to_string(kMaxFrameBytes) +
               "; kept whole in its spool)";
    case SendReason::throttled:
        return "queued for " + target + " (throttled: " +
               operator_view::throttle_facts(sender, target, outcome.throttle) + ")";
    }
    // Reached by a reason that has no case above: the line then says where the message is but not
    // why.
    return "queued for " + target;
}

/// Sends to one perch and says what became of the message; false when it was not
/// sent. With several perches a failure names its perch.
bool send_and_say(const SendArgs& args, const std::string& target, const std::string& body) {
    // Asked before sending: the spool write creates the perch directory.
    const bool unknown = !is_remote_id(target) && operator_view::never_seen(target);
    // Makes the one delivery attempt for this target. The route tells where the message ended up,
    // and the reason, used for the direct and spooled routes, tells why.
    SendOutcome outcome = deliver_message(target, args.from, body, SenderScope::local, args.urgent);
    // A command that waits for the answer keeps stdout for the answer alone.
    auto say = [&](const std::string& line) {
        // --quiet drops only the lines that go through this lambda. Warnings, notes and errors are
        // written directly and still appear.
        if (args.quiet) return;
        if (args.waits_for_reply()) {
            write_stderr_line(line);
        } else {
            write_stdout_line(line);
        }
    };
    switch (outcome.route) {
        case SendRoute::direct:
        case SendRoute::spooled:
            // A warning comes with a message that was taken, so it does not change the result.
            if (!outcome.warning.empty()) write_stderr_line("qiv: warning: " + outcome.warning);
            say(outcome_line(target, outcome, args.from));
            // The outcome line already says the message is queued; this adds the address and the
            // error, and appears even with --quiet.
            if (outcome.reason == SendReason::port_held_by_another_user) {
                write_stderr_line("qiv: warning: the registered port of " + target + " (" + outcome.address +
                                  ") is held by another user (" + outcome.error +
                                  "); nothing was sent to it, the message waits in the spool");
            }
            // Needs both: the message went to the spool, and the perch was unknown before the
            // send. This is how a mistyped id shows itself, since the send succeeds all the same.
            if (outcome.route == SendRoute::spooled && unknown) {
                write_stderr_line("note: no perch '" + target +
                                  "' exists yet; the message waits until a listener starts for it");
            }
            return true;
        case SendRoute::outbox:
            say("queued for " + target + " (relay outbox)");
            // These go to stderr even when the line above is silenced, which keeps stdout to one
            // line per perch.
            for (const auto& note : operator_view::remote_send_notes(target)) write_stderr_line(note);
            return true;
        // Both leave the switch for the shared error line below; they are the routes that count as
        // not sent.
        case SendRoute::refused:
        case SendRoute::lost: break;
    }
    // For a lone TARGET the error stands by itself. With several, it reads like "qiv: not sent to
    // lead-w1: ..." so that it can be matched to its perch.
    write_stderr_line("qiv: " + (args.several() ? "not sent to " + target + ": " : std::string()) + outcome.error);
    return false;
}

/// One copy to each target, in order; 0 only when every one got it.
int send_to_each(const SendArgs& args, const std::vector<std::string>& targets, const std::string& body) {
    std::vector<std::string> failed;
    for (const auto& target : targets) {
        // A failure does not stop the loop: the remaining perches still get their copy.
        if (!send_and_say(args, target, body)) failed.push_back(target);
    }
    if (failed.empty()) return 0;
    // A single target has already had its error line from send_and_say. With more, a summary
    // follows, such as "1 of 3 perches did not get the message: lead-w2".
    if (targets.size() > 1) {
        std::string names;
        for (const auto& id : failed) names += (names.empty() ? "" : ", ") + id;
        write_stderr_line("qiv: " + std::to_string(failed.size()) + " of " + std::to_string(targets.size()) +
                          " perches did not get the message: " + names);
    }
    return kExitFailure;
}

std::string nothing_picked(const SendArgs& args, const operator_view::Recipients& found) {
    // check_addressing has ruled out --all together with --under, and the caller comes here only
    // with one of them given, so this names the option in use.
    const std::string selector = args.all ? "--all" : "--under " + args.under;
    // Tested first because the other messages would mislead here. If lead-w1 sends with --under
    // lead and is the sole perch nested there, the selection is empty only because the sender was
    // left out.
    if (found.sender_left_out) return selector + " selects no perch but the sender, " + args.from;
    if (args.all) return "--all selects no perch: no listener is running";
    return selector + " selects no perch: " + args.under + " has no nested perches";
}

/// The perches to send to, each once: TARGET alone, or --to's in their order
/// followed by those --all or --under picks.
Checked<std::vector<std::string>> chosen_targets(const SendArgs& args, const operator_view::Recipients& found) {
    std::vector<std::string> targets;
    if (!args.several()) {
        // Counts the argument, so an explicit empty TARGET goes on to check_target rather than
        // being reported as missing.
        if (args.target_opt->count() == 0) return usage("send needs a TARGET, or --to, --all or --under");
        if (auto ok = check_target("TARGET", args.target); !ok) return std::unexpected(ok.error());
        targets.push_back(args.target);
        return targets;
    }
    // Looks at picked and not at ids, which also holds the --to names: a selector that finds
    // nothing is an error even when --to names a perch, instead of quietly sending to fewer
    // perches than expected.
    if ((args.all || args.under_opt->count() > 0) && found.picked == 0) return usage(nothing_picked(args, found));
    return found.ids;
}

/// --wait-reply [SECONDS]: a value right after the flag is always its SECONDS,
/// so a word that is not a number there is refused rather than guessed at (it
/// may have been meant as BODY).
Checked<void> check_reply_wait(SendArgs& args) {
    // Without the flag reply_wait stays at zero, and the action never reaches ask_and_wait.
    if (!args.waits_for_reply()) return {};
    // This is what lets the action take the front of the target list as the one perch to wait for.
    if (args.several()) return usage("--wait-reply waits for one perch's answer: give one TARGET, not --to, --all or --under");
    if (!args.has_from()) return usage("--wait-reply needs --from ID: the answer is looked for in the spool of ID");
    std::int64_t seconds = kDefaultReplyWaitSecs;
    // The flag alone leaves one empty value behind.
    if (!args.wait_reply.empty() && !args.wait_reply.front().empty()) {
        const std::string& given = args.wait_reply.front();
        // Signs, spaces and units are all refused: "-5", "+5" and "10s" each contain something
        // other than a digit.
        if (!std::ranges::all_of(given, [](char c) { return c >= '0' && c <= '9'; })) {
            return usage("--wait-reply takes a number of seconds, not '" + given +
                         "'; put TARGET and BODY before --wait-reply, or write --wait-reply=SECONDS");
        }
        // Digits alone may still be too long for the number type, so the parser's own error has to
        // be passed on.
        auto parsed = parse_unsigned("--wait-reply", given);
        if (!parsed) return std::unexpected(parsed.error());
        // Compared while still unsigned, before the conversion below. 86400 is accepted and 86401
        // is refused.
        if (*parsed > static_cast<std::uint64_t>(kMaxReplyWaitSecs)) {
            return usage("--wait-reply waits at most " + std::to_string(kMaxReplyWaitSecs) + " seconds, not " + given);
        }
        seconds = static_cast<std::int64_t>(*parsed);
    }
    // The one change made to args after parsing, which is why this check takes them by a non-const
    // reference. It must run before ask_and_wait uses the value.
    args.reply_wait = std::chrono::seconds(seconds);
    return {};
}

/// Sends to TARGET, then waits for the first message from TARGET to --from that
/// comes after it: its body on stdout (0), or a line on stderr when none came in
/// time (kExitNoReply).
int ask_and_wait(const SendArgs& args, const std::string& target, const std::string& body) {
    // Read before sending: an answer quicker than this process must still count.
    auto mark = mark_before_asking(args.from);
    // Without a mark an answer could not be told from older messages, so nothing is sent and the
    // command can be repeated without a duplicate.
    if (!mark) {
        write_stderr_line("qiv: not sent: cannot read the spool of " + args.from + " to wait for the answer: " +
                          mark.error());
        return kExitFailure;
    }
    // send_and_say has already written the error, and there is no point in waiting for an answer
    // to a message that was not sent.
    if (!send_and_say(args, target, body)) return kExitFailure;
    // Counted from the end of the send, so time spent on the delivery does not shorten the wait.
    // The steady clock keeps a change of the system time from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() + args.reply_wait;
    auto reply = wait_for_reply(*mark, target, deadline);
    if (!reply) {
        write_stderr_line("qiv: cannot read the spool of " + args.from + " while waiting for the answer: " +
                          reply.error());
        return kExitFailure;
    }
    // Two layers: the outer one failed if the spool could not be read, and the inner one is empty
    // if the time ran out. Each has its own exit code, so a script can tell them apart.
    if (!*reply) {
        write_stderr_line("qiv: no answer from " + target + " to " + args.from + " within " +
                          std::to_string(args.reply_wait.count()) + " s");
        return kExitNoReply;
    }
    // Trailing newlines are cut from this view of the stored body, not from the body itself; reply
    // must stay alive until the line is written.
    std::string_view text = (*reply)->body;
    while (text.ends_with('\n')) text.remove_suffix(1);
    write_stdout_line(text);
    return 0;
}

/// The mixes that cannot be meant, and every id given, before anything is read.
Checked<void> check_addressing(const SendArgs& args) {
    // With these options the first argument is BODY, so a second one means a TARGET was given as
    // well. In "qiv send --all lead hello", lead lands in target and hello in body, and the
    // command is refused.
    if (args.several() && args.body_opt->count() > 0) {
        return usage("a TARGET cannot be given with --to, --all or --under; with them the one argument is BODY");
    }
    if (args.all && args.under_opt->count() > 0) return usage("--all and --under cannot be combined");
    // All --to ids are checked before anything is sent, so a bad third id cannot leave the first
    // two perches with a message. This check differs from the one for --under and --from because
    // --to may name a perch on another machine.
    for (const auto& id : args.to) {
        if (auto ok = check_target("--to", id); !ok) return ok;
    }
    if (args.under_opt->count() > 0) {
        // The parent goes through the plain id check, as its nested perches are looked for on this
        // machine.
        if (auto ok = check_id("--under", args.under); !ok) return ok;
    }
    if (args.has_from()) {
        if (auto ok = check_id("--from", args.from); !ok) return ok;
    }
    return {};
}

}  // namespace

Command add_send_command(CLI::App& app) {
    // The parser writes into this struct after the function has returned, and the action reads it
    // later still; the shared pointer captured below keeps it alive for both.
    auto args = std::make_shared<SendArgs>();
    CLI::App* cmd = app.add_subcommand(
        "send",
        "Send a message to a perch, or a copy of it to each of several. A running listener gets\n"
        "it over loopback TCP; otherwise it waits in the perch's spool until a listener starts.\n"
        "Reads stdin when BODY is omitted. Prints a line per perch: 'delivered to ID (...)'\n"
        "(shown to its agent, or held while the agent is busy) or 'queued for ID (...)' with\n"
        "the reason. A TARGET of the form MACHINE:PERCH is a perch on another machine: the\n"
        "message waits in this machine's relay outbox ('queued for MACHINE:PERCH (relay\n"
        "outbox)') until 'qiv relay' carries it there.\n"
        "Several perches: --to ID (repeated), --all (every perch whose listener runs) or\n"
        "--under PARENT (the perches nested under PARENT); --to adds to either. With them the\n"
        "one argument is BODY, each perch gets the message once, and the sender (--from) is\n"
        "left out of --all and --under. Exit 0 when every perch got it (delivered or queued),\n"
        "1 when one did not (each named on stderr).\n"
        "--urgent: printed at once even while the agent is busy, its event line marked\n"
        "priority=\"urgent\"; with no listener running it waits in the spool and is printed\n"
        "first when one starts. Not for MACHINE:PERCH.\n"
        "--wait-reply [SECONDS] (needs --from ID and one TARGET): ask and wait for the answer.\n"
        "After sending it waits up to SECONDS (default 300) for the first message from TARGET\n"
        "to ID that arrives after the send, and prints its body alone on stdout (the line\n"
        "about the send goes to stderr); ID's listener, if any, still gets the answer as\n"
        "usual. Exit 3 when no answer came in time (nothing on stdout, a line on stderr).");
    args->target_opt = cmd->add_option("TARGET", args->target,
                                       "The receiving perch id, or MACHINE:PERCH; none with --to/--all/--under");
    args->body_opt = cmd->add_option("BODY", args->body, "The message; all of stdin when omitted");
    // Each --to takes exactly one value, so the word after it stays free to be BODY, and repeats
    // are collected instead of replacing one another. "--to lead-w1 --to lead-w2 hello" gives two
    // ids and leaves hello as the first argument.
    args->to_opt = cmd->add_option("--to", args->to, "A receiving perch id, or MACHINE:PERCH; repeat for more")
                       ->type_name("ID")
                       ->expected(1)
                       ->allow_extra_args(false)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    cmd->add_flag("--all", args->all, "Every perch whose listener is running");
    args->under_opt =
        cmd->add_option("--under", args->under, "Every perch nested under PARENT (its workers, its psyche)")
            ->type_name("PARENT");
    args->from_opt = cmd->add_option("--from", args->from, "The sending perch id (replies go there)")->type_name("ID");
    cmd->add_flag("--urgent", args->urgent,
                  "Printed to a busy agent at once, marked priority=\"urgent\", instead of held until it is idle");
    // Takes no value or one. "--wait-reply 600" stores "600", while a body placed right after the
    // flag is taken as SECONDS and then refused by check_reply_wait for not being a number.
    args->wait_reply_opt =
        cmd->add_option("--wait-reply", args->wait_reply,
                        "After sending, wait up to SECONDS (default " + std::to_string(kDefaultReplyWaitSecs) +
                            ") for the first message from TARGET to --from and print its body; exit 3 when none "
                            "came. A value right after the flag is always SECONDS")
            ->type_name("[SECONDS]")
            ->expected(0, 1)
            ->allow_extra_args(false);
    add_quiet_flag(cmd, args->quiet);
    cmd->footer("Examples:\n"
                "  qiv send lead --from lead-w1 \"tests are green\"\n"
                "  git diff | qiv send lead\n"
                "  qiv send --to lead-w1 --to lead-w2 \"rebase on main\"\n"
                "  qiv send --all --from lead \"no pushes until 14:00\"\n"
                "  qiv send --under lead --to lead \"stand-up in 5 minutes\"\n"
                "  qiv send lead --from lead-w1 --urgent \"stop: main is broken\"\n"
                "  answer=$(qiv send reviewer --from lead \"ship it?\" --wait-reply 600)\n\n" +
                environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       // Comes first because the later steps rely on it: the choice between target
                       // and body, and the wording in nothing_picked, assume that the mixes it
                       // refuses are gone.
                       if (auto ok = check_addressing(*args); !ok) return std::unexpected(ok.error());
                       // A value here is an exit code to return at once; an empty result means the
                       // home can be used.
                       if (auto failed = unusable_home()) return *failed;
                       if (auto ok = check_reply_wait(*args); !ok) return std::unexpected(ok.error());
                       // Requires a lone TARGET because only then does target hold an id; with
                       // several perches it is the text of the message.
                       if (args->urgent && !args->several() && is_remote_id(args->target)) {
                           return usage("--urgent cannot go to another machine (" + args->target +
                                        "): the relay carries ordinary messages only");
                       }
                       // Options left out are passed as empty optionals, so an absent --under or
                       // --from is distinct from an empty one. For a lone TARGET the list is not
                       // used, but an error from this call still ends the command.
                       auto found = operator_view::message_recipients(
                           args->to, args->all,
                           args->under_opt->count() > 0 ? std::optional(args->under) : std::nullopt,
                           args->has_from() ? std::optional(args->from) : std::nullopt);
                       if (!found) {
                           write_stderr_line("qiv: cannot read the registry of listeners: " + found.error());
                           return kExitFailure;
                       }
                       // Settled before the body is read, so an empty selection is reported
                       // without first waiting on standard input.
                       auto targets = chosen_targets(*args, *found);
                       if (!targets) return std::unexpected(targets.error());
                       // With several perches the first argument is the body.
                       CLI::Option* body_given = args->several() ? args->target_opt : args->body_opt;
                       std::string body;
                       // Counts the argument instead of testing for an empty string: an explicit
                       // empty BODY goes to the checks below and does not make the command wait
                       // for standard input.
                       if (body_given->count() > 0) {
                           body = args->several() ? args->target : args->body;
                       } else {
                           hint_when_typing();
                           body = read_all_stdin();
                       }
                       // Applies to a body from either source, and comes before check_body and
                       // before the first send, so no perch gets a message that another check
                       // would have refused.
                       if (!is_valid_utf8(body)) return usage("the message read from stdin is not valid UTF-8");
                       if (auto ok = check_body("the message", body); !ok) return std::unexpected(ok.error());
                       // The list has exactly one entry here: check_reply_wait refused the options
                       // for several perches, and chosen_targets put TARGET in it.
                       if (args->waits_for_reply()) return ask_and_wait(*args, targets->front(), body);
                       return send_to_each(*args, *targets, body);
                   }};
}

}  // namespace qiv::cli
