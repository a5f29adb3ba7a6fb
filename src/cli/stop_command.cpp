// qiv stop ID: asks the perch's running listener to end, and only when one runs,
// so that no stale request waits to end the next listener the moment it starts.
#include <chrono>
#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "cli/common.h"
#include "listener/stop_requests.h"
#include "operator/views.h"
#include "perch/home.h"
#include "platform/console.h"
#include "store/registry.h"

namespace qiv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultWaitSecs = 30;
constexpr auto kWaitStep = 50ms;

struct StopArgs {
    std::string id;
    bool wait = false;
    bool quiet = false;
    std::string timeout;
    CLI::Option* timeout_opt = nullptr;
};

int run_stop(const StopArgs& args, std::uint64_t wait_secs) {
    if (!operator_view::live_listener(args.id)) {
        write_stderr_line("qiv: no listener is running for " + args.id + "; nothing to stop");
        return kExitFailure;
    }
    const auto pid = holder_pid(args.id);
    const fs::path qivery = qivery_dir();
    const fs::path stop_file = stop_file_path(args.id, qivery);
    (void)make_private_dirs(stop_file.parent_path());
    if (auto written = write_file(stop_file, ""); !written) {
        write_stderr_line("qiv: cannot create " + display_path(stop_file) + ": " + written.error());
        return kExitFailure;
    }
    const std::string who = args.id + "'s listener" + (pid ? " (pid " + std::to_string(*pid) + ")" : "");
    auto say = [&](const std::string& line) {
        if (!args.quiet) write_stdout_line(line);
    };
    if (!args.wait) {
        say("Asked " + who + " to stop.");
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_secs);
    while (std::chrono::steady_clock::now() < deadline) {
        // A listener that took the request removes the stop file and its registry
        // row before it exits; it has ended once its claim is free, which its
        // process lets go of as it ends, collected by its parent or not.
        const bool took = !path_exists(stop_file);
        if (listener_has_ended(args.id, pid)) {
            if (took) {
                say("Stopped " + who + ": it took the request and ended.");
                return 0;
            }
            // It ended some other way; a request left behind would end the next
            // listener of this perch at once.
            remove_file_quietly(stop_file);
            say(who + " ended without taking the request; the request was withdrawn.");
            return 0;
        }
        std::this_thread::sleep_for(kWaitStep);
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
                       if (args->timeout_opt->count() > 0) {
                           auto value = parse_unsigned("--timeout", args->timeout);
                           if (!value) return std::unexpected(value.error());
                           if (!args->wait) return usage("--timeout only applies with --wait");
                           wait_secs = std::min<std::uint64_t>(*value, 24 * 3600);
                       }
                       return run_stop(*args, wait_secs);
                   }};
}

}  // namespace qiv::cli
