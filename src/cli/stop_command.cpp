// qiv stop ID: asks the perch's running listener to end, and only when one runs,
// so that no stale request waits to end the next listener the moment it starts.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "cli/common.h"
#include "cli/stop_request.h"
#include "operator/views.h"
#include "perch/home.h"
#include "platform/console.h"

namespace qiv::cli {
namespace {

constexpr std::uint64_t kDefaultWaitSecs = 30;

// The timeout is kept as text so that parse_unsigned can check it and name the option in its
// error. timeout_opt tells whether it was given at all.
struct StopArgs {
    std::string id;
    bool wait = false;
    bool quiet = false;
    std::string timeout;
    CLI::Option* timeout_opt = nullptr;
};

// Returns the exit code. wait_secs counts only with --wait.
int run_stop(const StopArgs& args, std::uint64_t wait_secs) {
    if (!operator_view::live_listener(args.id)) {
        write_stderr_line("qiv: no listener is running for " + args.id + "; nothing to stop");
        return kExitFailure;
    }
    // Read before the request goes out: the listener may be gone afterwards, and the pid is needed
    // for the wait and for the messages.
    const auto pid = holder_pid(args.id);
    // Without --wait no duration is passed, and the call returns as soon as the request is
    // written.
    const auto request = ask_listener_to_stop(
        args.id, pid, args.wait ? std::optional(std::chrono::seconds(wait_secs)) : std::nullopt);
    const std::string who = args.id + "'s listener" + (pid ? " (pid " + std::to_string(*pid) + ")" : "");
    // --quiet silences only the lines about success. Failures go to stderr either way.
    auto say = [&](const std::string& line) {
        if (!args.quiet) write_stdout_line(line);
    };
    switch (request.end) {
        case StopRequest::End::not_written:
            write_stderr_line("qiv: cannot create " + display_path(request.stop_file) + ": " + request.error);
            return kExitFailure;
        case StopRequest::End::asked: say("Asked " + who + " to stop."); return 0;
        case StopRequest::End::took_it: say("Stopped " + who + ": it took the request and ended."); return 0;
        // This is a success too: the listener is gone, which is what was asked for.
        case StopRequest::End::ended_anyway:
            say(who + " ended without taking the request; the request was withdrawn.");
            return 0;
        // Reached only with --wait, as the wait ran out. It leaves the switch for the failure
        // below.
        case StopRequest::End::still_running: break;
    }
    write_stderr_line("qiv: " + who + " is still running after " + std::to_string(wait_secs) +
                      " s; the stop request stays in place");
    return kExitFailure;
}

}  // namespace

Command add_stop_command(CLI::App& app) {
    auto args = std::make_shared<StopArgs>();
    CLI::App* cmd = app.add_subcommand(
        "stop",
        "Ask the running listener of a perch to end (it ends within one poll interval). When no\n"
        "listener runs for the perch, says so, writes nothing and exits 1.");
    cmd->add_option("ID", args->id, "The perch id")->required();
    cmd->add_flag("--wait", args->wait, "Wait until the listener has ended and say how it ended");
    add_quiet_flag(cmd, args->quiet);
    args->timeout_opt = cmd->add_option("--timeout", args->timeout,
                                        "Longest wait in seconds with --wait (default 30; exit 1 when it passes)")
                            ->type_name("SECONDS");
    cmd->footer("Example:\n  qiv stop lead --wait\n\n" + environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       if (auto ok = check_id("ID", args->id); !ok) return std::unexpected(ok.error());
                       std::uint64_t wait_secs = kDefaultWaitSecs;
                       // The number is checked before the need for --wait, so a malformed value is
                       // reported first.
                       if (args->timeout_opt->count() > 0) {
                           auto value = parse_unsigned("--timeout", args->timeout);
                           if (!value) return std::unexpected(value.error());
                           if (!args->wait) return usage("--timeout only applies with --wait");
                           // Capped at 86400 seconds, one day, which keeps the deadline arithmetic
                           // far from overflow: 100000 becomes 86400. A value of 0 is allowed; the
                           // wait loop then never runs and the listener is reported as still
                           // running.
                           wait_secs = std::min<std::uint64_t>(*value, 24 * 3600);
                       }
                       if (auto failed = unusable_home()) return *failed;
                       return run_stop(*args, wait_secs);
                   }};
}

}  // namespace qiv::cli
