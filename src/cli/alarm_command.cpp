// qiv alarm ID: schedule a pulse (--at / --in), list the pending ones (--list) or
// take one back (--cancel N).
#include <limits>
#include <memory>

#include "cli/common.h"
#include "operator/views.h"
#include "perch/home.h"
#include "platform/console.h"
#include "platform/timestamp.h"
#include "pulses/pulses.h"

namespace qiv::cli {
namespace {

struct AlarmArgs {
    std::string id;
    std::string at;
    std::string in;
    std::string message;
    bool list = false;
    bool quiet = false;
    std::string cancel;
    CLI::Option* at_opt = nullptr;
    CLI::Option* in_opt = nullptr;
    CLI::Option* message_opt = nullptr;
    CLI::Option* cancel_opt = nullptr;
};

Checked<std::int64_t> due_epoch(const AlarmArgs& args) {
    bool has_at = args.at_opt->count() > 0;
    bool has_in = args.in_opt->count() > 0;
    if (has_at == has_in) return usage("alarm needs exactly one of --at TIME or --in SECONDS");
    if (args.message_opt->count() == 0) return usage("alarm needs a MESSAGE to schedule");
    std::int64_t now = now_secs();
    if (has_at) {
        auto due = parse_due_time(args.at, now);
        if (!due) return usage("--at: " + due.error());
        return *due;
    }
    auto seconds = parse_unsigned("--in", args.in);
    if (!seconds) return std::unexpected(seconds.error());
    if (*seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now)) {
        return usage("--in value '" + args.in + "' reaches past the largest time a pulse can hold");
    }
    return now + static_cast<std::int64_t>(*seconds);
}

int schedule(const AlarmArgs& args, std::int64_t epoch) {
    const std::int64_t now = now_secs();
    if (epoch < now) {
        write_stderr_line("qiv: warning: " + pulse_time_text(epoch) + " is in the past; the pulse is due at once");
    }
    if (auto scheduled = schedule_pulse(args.id, epoch, args.message); !scheduled) {
        write_stderr_line("qiv: " + scheduled.error());
        return kExitFailure;
    }
    if (!args.quiet) {
        const std::string when = epoch < now ? duration_text(now - epoch) + " ago" : "in " + duration_text(epoch - now);
        write_stdout_line("Pulse scheduled for " + args.id + " at " + pulse_time_text(epoch) + " (" + when + ").");
    }
    return 0;
}

std::filesystem::path pulse_file_of(const std::string& id) {
    // Listing and cancelling create nothing, not even the pulses directory.
    return operator_view::home_path() / "pulses" / path_from_utf8(id + ".json");
}

int list_pulses(const std::string& id) {
    auto pulses = pending_pulses(load_pulse_file(pulse_file_of(id)).entries);
    if (pulses.empty()) {
        write_stdout_line("No pending pulses for " + id + ".");
        return 0;
    }
    const std::int64_t now = now_secs();
    const std::size_t number_width = std::to_string(pulses.size()).size();
    for (std::size_t i = 0; i < pulses.size(); ++i) {
        std::string number = std::to_string(i + 1);
        std::string line = std::string(number_width - number.size(), ' ') + number + "  " +
                           pulse_time_text(pulses[i].epoch) + (pulses[i].epoch <= now ? "  (due)  " : "  ") +
                           shorten(pulses[i].message, 200);
        write_stdout_line(line);
    }
    return 0;
}

std::string describe(const PulseEntry& entry) {
    return pulse_time_text(entry.epoch) + " \"" + shorten(entry.message, 80) + "\"";
}

int cancel(const std::string& id, std::size_t number) {
    const bool listening = operator_view::live_listener(id);
    auto outcome = cancel_pulse(pulse_file_of(id), number, listening ? DuePulses::refuse : DuePulses::cancel);
    if (!outcome) {
        write_stderr_line("qiv: cannot cancel a pulse of " + id + ": " + outcome.error());
        return kExitFailure;
    }
    switch (outcome->kind) {
        case CancelOutcome::Kind::cancelled:
            write_stdout_line("Cancelled pulse " + std::to_string(number) + " of " + id + ": " +
                              describe(outcome->entry));
            return 0;
        case CancelOutcome::Kind::due:
            write_stderr_line("qiv: pulse " + std::to_string(number) + " of " + id + " (" + describe(outcome->entry) +
                              ") is due and the perch's listener is firing it; it was not cancelled");
            return kExitFailure;
        case CancelOutcome::Kind::no_such_pulse: break;
    }
    write_stderr_line("qiv: " + id + " has no pending pulse " + std::to_string(number) + " (" +
                      std::to_string(outcome->pending) +
                      " pending); it may have fired already. See qiv alarm " + id + " --list");
    return kExitFailure;
}

}  // namespace

Command add_alarm_command(CLI::App& app) {
    auto args = std::make_shared<AlarmArgs>();
    CLI::App* cmd = app.add_subcommand(
        "alarm",
        "Schedule a timed pulse for a perch, list its pending pulses, or cancel one. A pulse is a\n"
        "message the perch's listener puts into the perch's spool when its second comes; a\n"
        "running listener notices a change of the pulse file within one poll interval. A time\n"
        "in the past is accepted with a warning: the pulse is due at once.");
    cmd->add_option("ID", args->id, "The perch id")->required();
    cmd->add_option("MESSAGE", args->message, "The pulse's text (when scheduling)");
    args->at_opt = cmd->add_option("--at", args->at,
                                   "Due time: seconds since the UNIX epoch, a date-time 2026-12-15T14:30[:SS]\n"
                                   "(local, or with Z or +01:00), or a clock time HH:MM[:SS] (the next one)")
                       ->type_name("TIME");
    args->in_opt = cmd->add_option("--in", args->in, "Due this many seconds from now")->type_name("SECONDS");
    add_quiet_flag(cmd, args->quiet);
    cmd->add_flag("--list", args->list, "Print the pending pulses, numbered in due order, with local time");
    args->cancel_opt =
        cmd->add_option("--cancel", args->cancel, "Cancel pulse N of --list (numbers shift as pulses fire)")
            ->type_name("N");
    args->message_opt = cmd->get_option("MESSAGE");
    cmd->footer(
        "Examples:\n  qiv alarm lead --in 600 \"check the build\"\n  qiv alarm lead --at 14:30 \"stand-up\"\n"
        "  qiv alarm lead --at 2026-12-15T09:00+01:00 \"release\"\n  qiv alarm lead --list\n"
        "  qiv alarm lead --cancel 2\n\n"
        "A pulse that is due while the perch's listener runs may already be in its spool, so\n"
        "it cannot be cancelled then.\n\n" +
        environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       if (auto ok = check_id("ID", args->id); !ok) return std::unexpected(ok.error());
                       const bool scheduling = args->at_opt->count() > 0 || args->in_opt->count() > 0;
                       const bool cancelling = args->cancel_opt->count() > 0;
                       if (static_cast<int>(scheduling) + static_cast<int>(args->list) + static_cast<int>(cancelling) > 1) {
                           return usage("alarm takes only one of --at/--in, --list and --cancel");
                       }
                       if (args->list || cancelling) {
                           if (args->message_opt->count() > 0) {
                               return usage("--list and --cancel take no MESSAGE");
                           }
                           if (args->list) return list_pulses(args->id);
                           auto number = parse_unsigned("--cancel", args->cancel);
                           if (!number) return std::unexpected(number.error());
                           if (*number == 0) return usage("--cancel counts from 1, as --list does");
                           return cancel(args->id, static_cast<std::size_t>(*number));
                       }
                       auto epoch = due_epoch(*args);
                       if (!epoch) return std::unexpected(epoch.error());
                       return schedule(*args, *epoch);
                   }};
}

}  // namespace qiv::cli
