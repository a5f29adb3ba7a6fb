// qiv poll ID listen: runs the perch's listener in this process.
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "cli/common.h"
#include "listener/startup.h"
#include "listener/stop_requests.h"
#include "operator/views.h"
#include "perch/home.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace qiv::cli {
namespace {

// Turns the arguments of qiv poll into ListenerOptions and runs the listener in this process. The
// parser fills a PollArgs, listener_options validates it into options or a usage error, and the
// callback from add_poll_command then checks the home, takes the perch over if --force was given
// and calls run_listener. Validation comes first so that a usage error is reported before the home
// is looked at or a running listener is asked to end. The two numbers stay text until
// listener_options parses them, and the option pointers, owned by the CLI::App, tell a flag that
// was given from one left out.
struct PollArgs {
    std::string id;
    std::string action;
    bool live = false;
    bool psyche = false;
    bool force = false;
    std::string mode = "msg";
    std::string poll_interval_ms;
    std::string wake_timeout_secs;
    bool exit_after_batch = false;
    std::string session_id;
    std::string parent;
    CLI::Option* poll_interval_opt = nullptr;
    CLI::Option* wake_timeout_opt = nullptr;
    CLI::Option* session_opt = nullptr;
    CLI::Option* parent_opt = nullptr;
};

// The listener's poll interval is a 32-bit millisecond count, and a zero interval
// would give every incoming frame no time at all to arrive.
constexpr std::uint64_t kMaxPollIntervalMs = std::numeric_limits<std::uint32_t>::max();

// Works on the arguments alone and stops at the first problem. A flag with an option pointer is
// copied only when it was given; otherwise the ListenerOptions default stays in place.
Checked<ListenerOptions> listener_options(const PollArgs& args) {
    if (args.action != "listen") {
        // The word before the id: "qiv poll listen lead".
        if (args.id == "listen" && check_id("ID", args.action)) {
            return usage("unknown poll action '" + args.action + "'; did you mean 'qiv poll " + args.action +
                         " listen'?");
        }
        return usage("unknown poll action '" + args.action + "' (only 'listen' exists)");
    }
    // Checked after the action, so that swapped words get the hint above rather than a complaint
    // about the id.
    if (auto ok = check_id("ID", args.id); !ok) return std::unexpected(ok.error());
    ListenerOptions options;
    options.id = args.id;
    options.mode = args.mode;
    options.force = args.force;
    options.psyche = args.psyche;
    // --psyche wins when both flags are given: psyche is true and live stays false.
    options.live = args.live && !args.psyche;
    options.exit_after_batch = args.exit_after_batch;
    if (args.poll_interval_opt->count() > 0) {
        auto value = parse_unsigned("--poll-interval-ms", args.poll_interval_ms);
        if (!value) return std::unexpected(value.error());
        // 1 and 4294967295 are the ends of the accepted range; 0 and 4294967296 are refused. The
        // value is compared while still 64 bits wide, so one that is too large is seen rather than
        // wrapped.
        if (*value == 0 || *value > kMaxPollIntervalMs) {
            return usage("--poll-interval-ms must be between 1 and " + std::to_string(kMaxPollIntervalMs) +
                         ", got '" + args.poll_interval_ms + "'");
        }
        options.poll_interval_ms = *value;
    }
    if (args.wake_timeout_opt->count() > 0) {
        // Unlike the poll interval, this has no range of its own here: whatever parse_unsigned
        // accepts is passed on.
        auto value = parse_unsigned("--wake-timeout-secs", args.wake_timeout_secs);
        if (!value) return std::unexpected(value.error());
        options.wake_timeout_secs = *value;
    }
    if (args.session_opt->count() > 0) options.session_id = args.session_id;
    if (args.parent_opt->count() > 0) {
        // A parent has to meet the same id rules as the perch itself, but the error names
        // --parent. Whether such a perch exists is not asked here.
        if (auto ok = check_id("--parent", args.parent); !ok) return std::unexpected(ok.error());
        options.parent = args.parent;
    }
    return options;
}

}  // namespace

Command add_poll_command(CLI::App& app) {
    // The parser writes into these fields, and listener_options reads them, long after this
    // function has returned; the callback shares ownership so they last that long.
    auto args = std::make_shared<PollArgs>();
    CLI::App* cmd = app.add_subcommand(
        "poll",
        "Listen for one perch's messages and pulses. The listener claims the perch, registers a\n"
        "loopback TCP endpoint, prints delivered messages as event lines on stdout and status\n"
        "lines on stderr, fires the perch's pulses when they come due, and runs until it is\n"
        "stopped (qiv stop, Ctrl-C), its wake timeout passes or a batch ends it.");
    cmd->add_option("ID", args->id, "The perch id")->required();
    // Taken as free text rather than limited by the parser, which lets listener_options word the
    // error for a wrong or swapped action. The empty type name keeps a type label out of the help.
    cmd->add_option("ACTION", args->action, "The word listen")->required()->type_name("");
    cmd->add_flag("--live", args->live, "Record the perch as live (also kept from an earlier live run)");
    cmd->add_flag("--psyche", args->psyche, "Psyche perch; events are never split into parts");
    cmd->add_flag("--force", args->force,
                  "Take the perch over: ask a running listener of it to end, wait up to 10 s for it, then claim it");
    cmd->add_option("--mode", args->mode, "Mode word recorded in info.json (default msg)")->type_name("WORD");
    // The returned pointer has to be stored, since listener_options calls count() on it without a
    // null check; the same holds for the other three stored options.
    args->poll_interval_opt =
        cmd->add_option("--poll-interval-ms", args->poll_interval_ms, "Longest single wait (default 500)")
            ->type_name("N");
    args->wake_timeout_opt =
        cmd->add_option("--wake-timeout-secs", args->wake_timeout_secs, "End after this many seconds")
            ->type_name("N");
    cmd->add_flag("--exit-after-batch", args->exit_after_batch, "End after the first delivered batch");
    args->session_opt =
        cmd->add_option("--session-id", args->session_id, "Session id to record (default $QIV_SESSION_ID)")
            ->type_name("TEXT");
    args->parent_opt =
        cmd->add_option("--parent", args->parent, "Parent perch id of a nested perch")->type_name("ID");
    cmd->footer("Example:\n  qiv poll lead listen --wake-timeout-secs 600\n\n" + environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       // From here on the callback uses the validated options, not the raw
                       // arguments.
                       auto options = listener_options(*args);
                       if (!options) return std::unexpected(options.error());
                       if (auto failed = unusable_home()) return *failed;
                       // Must come before run_listener, so the old listener has gone when the new
                       // one claims the perch. If it does not end, the exit code from take_over is
                       // returned and no listener starts.
                       if (options->force) {
                           if (auto failed = take_over(options->id)) return *failed;
                       }
                       run_listener(*options);
                       // Only the exit-after-batch paths come back here; they are orderly ends.
                       return 0;
                   }};
}

}  // namespace qiv::cli
