// qiv alarm ID: schedule a pulse (--at / --in) or a series of them (--every), list
// the pending ones (--list) or take one back (--cancel N, which ends a series).
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>
#include <memory>

#include "cli/common.h"
#include "base/time_text.h"
#include "operator/views.h"
#include "perch/home.h"
#include "platform/console.h"
#include "platform/timestamp.h"
#include "pulses/pulses.h"
#include "perch/layout.h"

namespace qiv::cli {
namespace {

// Holds the raw text of each argument together with pointers to the parser's options. The strings
// alone cannot tell a flag that was left out from one given with an empty value, so the checks
// below ask the option's count() instead. The option pointers start out null and are dereferenced
// without a test; add_alarm_command must fill all of them before repetition, schedule_of or its
// callback runs.
struct AlarmArgs {
    std::string id;
    std::string at;
    std::string in;
    std::string every;
    std::string until;
    std::string count;
    std::string message;
    bool list = false;
    bool quiet = false;
    std::string cancel;
    CLI::Option* at_opt = nullptr;
    CLI::Option* in_opt = nullptr;
    CLI::Option* every_opt = nullptr;
    CLI::Option* until_opt = nullptr;
    CLI::Option* count_opt = nullptr;
    CLI::Option* message_opt = nullptr;
    CLI::Option* cancel_opt = nullptr;
};

// Bounds both the times and the --count value, since PulseRepeat::remaining is filled from a
// signed 64-bit number too.
constexpr std::int64_t kLargestEpoch = std::numeric_limits<std::int64_t>::max();

/// A pulse or the first of a series, as the arguments describe it.
struct Schedule {
    // Seconds since the UNIX epoch. It may lie in the past, which schedule() warns about but
    // accepts.
    std::int64_t epoch = 0;
    // Empty for a single pulse. When filled, at most one of until and remaining is set; with
    // neither, the series has no end.
    std::optional<PulseRepeat> repeat;
};

// Returns the span itself, not the time it leads to; now serves only for the range check. Both
// --in and --every pass through here, so each of them added once to now still fits in 64 bits.
Checked<std::int64_t> seconds_ahead(std::string_view flag, const std::string& text, std::int64_t now) {
    auto span = parse_duration(text);
    if (!span) return usage(std::string(flag) + ": " + span.error());
    // Subtracts instead of adding, because now + *span could overflow a signed integer, which is
    // undefined. With now at 1000, a span of the maximum minus 1000 just passes, and one second
    // more is refused.
    if (*span > kLargestEpoch - now) {
        return usage(std::string(flag) + " value '" + text + "' reaches past the largest time a pulse can hold");
    }
    return *span;
}

// Has three results: a usage error, an empty optional for a single pulse, and a filled one for a
// series. The caller must therefore test the outer Checked first and then the optional within it.
Checked<std::optional<PulseRepeat>> repetition(const AlarmArgs& args, std::int64_t now) {
    const bool has_until = args.until_opt->count() > 0;
    const bool has_count = args.count_opt->count() > 0;
    if (args.every_opt->count() == 0) {
        if (has_until || has_count) return usage("--until and --count go with --every DURATION");
        // Spells out the optional's type so that the result is a success holding no repetition,
        // not an error.
        return std::optional<PulseRepeat>{};
    }
    if (has_until && has_count) return usage("a series ends by --until TIME or by --count N, not both");
    auto every = seconds_ahead("--every", args.every, now);
    if (!every) return std::unexpected(every.error());
    if (*every < kMinRepeatSecs) {
        return usage("--every must be at least " + duration_form(kMinRepeatSecs) + ", got '" + args.every + "'");
    }
    PulseRepeat repeat{.every_secs = *every};
    if (has_until) {
        // Gives an absolute time read against the same now as the rest. Whether it leaves room for
        // even one pulse cannot be told yet, as the first pulse is not known here; schedule_of
        // learns that from first_pulse_epoch.
        auto until = parse_due_time(args.until, now);
        if (!until) return usage("--until: " + until.error());
        repeat.until = *until;
    }
    if (has_count) {
        auto count = parse_unsigned("--count", args.count);
        if (!count) return std::unexpected(count.error());
        if (*count == 0) return usage("--count must be at least 1");
        // Must come before the cast below: parse_unsigned accepts up to 18446744073709551615, but
        // remaining is signed. A count of 9223372036854775808 parses well and is refused here,
        // where the cast would have made it negative.
        if (*count > static_cast<std::uint64_t>(kLargestEpoch)) {
            return usage("--count value '" + args.count + "' is out of range");
        }
        // Counts the first pulse as well, so --count 5 means five pulses in all, not one and five
        // repeats.
        repeat.remaining = static_cast<std::int64_t>(*count);
    }
    return std::optional<PulseRepeat>{repeat};
}

// Turns the arguments into a plan and writes no pulse, so a usage error leaves the pulse file as
// it was. The order of the checks decides which message the user sees: --count 3 on its own is
// answered by repetition with the hint about --every, not by the more general demand for a time
// further down.
Checked<Schedule> schedule_of(const AlarmArgs& args) {
    const bool has_at = args.at_opt->count() > 0;
    const bool has_in = args.in_opt->count() > 0;
    const bool has_every = args.every_opt->count() > 0;
    if (has_at && has_in) return usage("alarm takes --at TIME or --in DURATION, not both");
    // Read once and handed to every step, so that --at, --in, --every and --until are all measured
    // from the same second.
    const std::int64_t now = wall_clock_secs();
    Schedule schedule;
    auto repeat = repetition(args, now);
    if (!repeat) return std::unexpected(repeat.error());
    schedule.repeat = *repeat;
    if (!has_at && !has_in && !has_every) return usage("alarm needs --at TIME, --in DURATION or --every DURATION");
    if (args.message_opt->count() == 0) return usage("alarm needs a MESSAGE to schedule");
    if (auto ok = check_body("MESSAGE", args.message); !ok) return std::unexpected(ok.error());
    // At most one of these two gets a value. With --every alone both stay empty, and
    // first_pulse_epoch has to place the first pulse from the repetition and now.
    std::optional<std::int64_t> at;
    std::optional<std::int64_t> ahead;
    if (has_at) {
        auto due = parse_due_time(args.at, now);
        if (!due) return usage("--at: " + due.error());
        at = *due;
    } else if (has_in) {
        auto span = seconds_ahead("--in", args.in, now);
        if (!span) return std::unexpected(span.error());
        ahead = *span;
    }
    auto first = first_pulse_epoch(at, ahead, schedule.repeat, now);
    if (!first) {
        // Only an --until that is too early has a message of its own, as it can name the time of
        // the first pulse. The other two kinds leave the switch for the general message after it.
        switch (first.error().kind) {
        case FirstPulseError::Kind::until_before_first:
            return usage("--until " + args.until + " comes before the first pulse at " +
                         pulse_time_text(first.error().epoch));
        case FirstPulseError::Kind::negative_ahead:
        case FirstPulseError::Kind::past_largest_epoch: break;
        }
        // seconds_ahead has refused both already, for --in and for --every.
        return usage("the first pulse reaches past the largest time a pulse can hold");
    }
    schedule.epoch = *first;
    return schedule;
}

/// A number --list shows: 1 or more, in plain digits.
std::optional<std::size_t> pulse_number(const std::string& text) {
    // Lets only digits through, so signs, spaces and an empty text are refused before any
    // conversion. Leading zeros are fine: 007 gives 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for size_t sets ec and ends up here, as does 0, because the list starts
    // at 1.
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// Must be called only when schedule.repeat is filled, since it is dereferenced untested. The text
// begins with a comma because it continues the confirmation line of schedule().
std::string series_summary(const Schedule& schedule) {
    const PulseRepeat& repeat = *schedule.repeat;
    std::string text = ", then every " + duration_form(repeat.every_secs);
    // Looking at until first loses nothing: repetition refuses --until together with --count. With
    // --count 1 the ending below reads "1 time in all", with 3 it reads "3 times in all".
    if (repeat.until) return text + " until " + pulse_time_text(*repeat.until);
    if (repeat.remaining) {
        return text + ", " + std::to_string(*repeat.remaining) + (*repeat.remaining == 1 ? " time" : " times") +
               " in all";
    }
    return text;
}

// Stores a plan made by schedule_of and reports it. Here the parameter hides the function's own
// name, so inside the body schedule means the plan.
int schedule(const AlarmArgs& args, const Schedule& schedule) {
    // A fresh reading, possibly later than the one the plan was made with. A time that was just
    // ahead during planning can thus already count as past here.
    const std::int64_t now = wall_clock_secs();
    const std::int64_t epoch = schedule.epoch;
    // The warning goes to stderr even with --quiet, which silences only the confirmation below,
    // and the pulse is still scheduled. A time equal to now is not called past.
    if (epoch < now) {
        write_stderr_line("qiv: warning: " + pulse_time_text(epoch) + " is in the past; the pulse is due at once");
    }
    if (auto scheduled = schedule_pulse(args.id, epoch, args.message, schedule.repeat); !scheduled) {
        write_stderr_line("qiv: " + scheduled.error());
        return kExitFailure;
    }
    if (!args.quiet) {
        // The same comparison as for the warning picks the order of the subtraction, so the
        // duration is never negative. With now at 1000, an epoch of 940 is 60 seconds ago and one
        // of 1060 is in 60 seconds.
        const std::string when = epoch < now ? duration_text(now - epoch) + " ago" : "in " + duration_text(epoch - now);
        write_stdout_line("Pulse scheduled for " + args.id + " at " + pulse_time_text(epoch) + " (" + when + ")" +
                          (schedule.repeat ? series_summary(schedule) : "") + ".");
    }
    return 0;
}

// Used by both list_pulses and cancel, so a number printed by the one refers to the same file the
// other changes.
std::filesystem::path pulse_file_of(const std::string& id) {
    // Listing and cancelling create nothing, not even the pulses directory; what an
    // earlier release left open they close, as every command that finds it does.
    const std::filesystem::path home = operator_view::home_path();
    make_shared_entries_private(home);
    return layout::pulse_file(home, id);
}

// The numbers are merely positions in what pending_pulses returns, counted from 1, and are not
// stored with the pulses. The number given to --cancel is therefore valid only as long as no
// earlier pulse has fired or been cancelled.
int list_pulses(const std::string& id) {
    auto pulses = pending_pulses(load_pulse_file(pulse_file_of(id)).entries);
    if (pulses.empty()) {
        write_stdout_line("No pending pulses for " + id + ".");
        return 0;
    }
    const std::int64_t now = wall_clock_secs();
    // Width of the largest number, to keep the columns aligned: with 12 pulses it is 2, so pulse 3
    // is printed with one space before it. No number is wider than this, so the subtraction in the
    // loop cannot wrap around.
    const std::size_t number_width = std::to_string(pulses.size()).size();
    for (std::size_t i = 0; i < pulses.size(); ++i) {
        std::string number = std::to_string(i + 1);
        const std::string series = series_text(pulses[i]);
        // A pulse whose second is exactly now already counts as due here. Shortening also turns
        // line breaks in the message into spaces, which keeps each pulse on one line.
        std::string line = std::string(number_width - number.size(), ' ') + number + "  " +
                           pulse_time_text(pulses[i].epoch) + (pulses[i].epoch <= now ? "  (due)  " : "  ") +
                           (series.empty() ? "" : "(" + series + ")  ") + shorten(pulses[i].message, 200);
        write_stdout_line(line);
    }
    return 0;
}

// Names the pulse by time and text, not just by number. As numbers shift, this lets the user see
// which pulse was really meant.
std::string describe(const PulseEntry& entry) {
    std::string text = pulse_time_text(entry.epoch) + " \"" + shorten(entry.message, 80) + "\"";
    if (entry.repeat) text += " (" + series_text(entry) + ")";
    return text;
}

// Returns the exit status: 0 only when the pulse was cancelled. All other outcomes are explained
// on stderr.
int cancel(const std::string& id, std::size_t number) {
    // Decides what happens to a due pulse. A live listener may be delivering it at this moment, so
    // cancelling is refused; without a listener nobody is firing it and it can still be taken
    // back.
    const bool listening = operator_view::live_listener(id);
    auto outcome = cancel_pulse(pulse_file_of(id), number, listening ? DuePulses::refuse : DuePulses::cancel);
    if (!outcome) {
        write_stderr_line("qiv: cannot cancel a pulse of " + id + ": " + outcome.error());
        return kExitFailure;
    }
    switch (outcome->kind) {
        case CancelOutcome::Kind::cancelled:
            write_stdout_line("Cancelled pulse " + std::to_string(number) + " of " + id + ": " +
                              describe(outcome->entry) + (outcome->entry.repeat ? "; the series ends." : ""));
            return 0;
        case CancelOutcome::Kind::due:
            write_stderr_line("qiv: pulse " + std::to_string(number) + " of " + id + " (" + describe(outcome->entry) +
                              ") is due and the perch's listener is firing it; it was not cancelled" +
                              (outcome->entry.repeat ? " (the series goes on: cancel it once it has fired)" : ""));
            return kExitFailure;
        case CancelOutcome::Kind::no_such_pulse: break;
    }
    // Reached only for no_such_pulse, as the other kinds return from the switch. The pending count
    // tells a number that has shifted from an empty list.
    write_stderr_line("qiv: " + id + " has no pending pulse " + std::to_string(number) + " (" +
                      std::to_string(outcome->pending) +
                      " pending); it may have fired already. See qiv alarm " + id + " --list");
    return kExitFailure;
}

}  // namespace

// Registers the options and returns the subcommand with the callback that runs it. The callback
// hands usage errors back as an unexpected value, while failures at run time are written to stderr
// and returned as an exit status.
Command add_alarm_command(CLI::App& app) {
    // The parser keeps references to these fields and writes into them when it parses, after this
    // function has returned. The callback's copy of the shared pointer keeps them alive and in
    // place until then.
    auto args = std::make_shared<AlarmArgs>();
    CLI::App* cmd = app.add_subcommand(
        "alarm",
        "Schedule a timed pulse for a perch, or a series of them, list its pending pulses, or\n"
        "cancel one. A pulse is a message the perch's listener puts into the perch's spool when\n"
        "its second comes; a running listener notices a change of the pulse file within one poll\n"
        "interval. A time in the past is accepted with a warning: the pulse is due at once.");
    cmd->add_option("ID", args->id, "The perch id")->required();
    // Not marked as required, because --list and --cancel take no message; schedule_of demands it
    // when scheduling.
    cmd->add_option("MESSAGE", args->message, "The pulse's text (when scheduling)");
    args->at_opt = cmd->add_option("--at", args->at,
                                   "Due time: seconds (not milliseconds) since the UNIX epoch, a date-time\n"
                                   "2026-12-15T14:30[:SS] (local, or with Z or +01:00), or a clock time\n"
                                   "HH:MM[:SS] (the next one)")
                       ->type_name("TIME");
    args->in_opt = cmd->add_option("--in", args->in,
                                   "Due this long from now: seconds (600) or with units d, h, m, s\n"
                                   "(90s, 15m, 1h30m, 1d)")
                       ->type_name("DURATION");
    args->every_opt = cmd->add_option("--every", args->every,
                                      "Repeat every DURATION (at least 1m, forms as --in); the first pulse\n"
                                      "is due at --at or --in, else one DURATION from now")
                          ->type_name("DURATION");
    args->until_opt =
        cmd->add_option("--until", args->until, "End the series after its last pulse due by TIME (forms as --at)")
            ->type_name("TIME");
    args->count_opt =
        cmd->add_option("--count", args->count, "End the series after N pulses in all")->type_name("N");
    add_quiet_flag(cmd, args->quiet);
    cmd->add_flag("--list", args->list,
                  "Print the pending pulses, numbered in due order, with local time and how a\n"
                  "series repeats and how many pulses it has left");
    args->cancel_opt =
        cmd->add_option("--cancel", args->cancel,
                        "Cancel pulse N of --list, ending its series (numbers shift as pulses fire)")
            ->type_name("N");
    args->message_opt = cmd->get_option("MESSAGE");
    cmd->footer(
        "Examples:\n  qiv alarm lead --in 10m \"check the build\"\n  qiv alarm lead --at 14:30 \"stand-up\"\n"
        "  qiv alarm lead --at 2026-12-15T09:00+01:00 \"release\"\n"
        "  qiv alarm lead --every 15m \"check CI\"\n"
        "  qiv alarm lead --every 1d --at 09:00 --count 5 \"stand-up\"\n  qiv alarm lead --list\n"
        "  qiv alarm lead --cancel 2\n\n"
        "A series fires on its own seconds: a listener that was down fires a missed series once,\n"
        "then goes on at the next time of its schedule. A pulse that is due while the perch's\n"
        "listener runs may already be in its spool, so it cannot be cancelled then. --list and\n"
        "--cancel of an ID with no perch are an error (exit 1), as in qiv status.\n\n" +
        environment_help());
    // The id is checked before anything else, as the later steps build paths and messages from it.
    return Command{cmd, [args]() -> Checked<int> {
                       if (auto ok = check_id("ID", args->id); !ok) return std::unexpected(ok.error());
                       // --until and --count are included although they schedule nothing by
                       // themselves, so that --list --count 3 is refused instead of dropping the
                       // count. A MESSAGE alone is not included; it falls through to schedule_of,
                       // which asks for a time.
                       const bool scheduling = args->at_opt->count() > 0 || args->in_opt->count() > 0 ||
                                               args->every_opt->count() > 0 || args->until_opt->count() > 0 ||
                                               args->count_opt->count() > 0;
                       const bool cancelling = args->cancel_opt->count() > 0;
                       // Adds the three modes up as 0 or 1 each: --list with --cancel 2 gives 2
                       // and is refused. A sum of 0 passes and is treated as an incomplete request
                       // to schedule.
                       if (static_cast<int>(scheduling) + static_cast<int>(args->list) + static_cast<int>(cancelling) > 1) {
                           return usage("alarm takes only one of scheduling (--at/--in/--every), --list and --cancel");
                       }
                       if (args->list || cancelling) {
                           if (args->message_opt->count() > 0) {
                               return usage("--list and --cancel take no MESSAGE");
                           }
                           std::optional<std::size_t> number;
                           if (cancelling) {
                               // Parsed before the perch is looked up, so a malformed number is a
                               // usage error even when the id is unknown too.
                               number = pulse_number(args->cancel);
                               if (!number) return usage("--cancel expects a pulse number from --list (1, 2, …), got '" +
                                                         args->cancel + "'");
                           }
                           // As status and peek: a mistyped id is not a perch without pulses.
                           if (auto unknown = operator_view::unknown_perch(args->id)) {
                               write_stderr_line("qiv: " + *unknown);
                               return kExitFailure;
                           }
                           if (args->list) return list_pulses(args->id);
                           // number is filled here: without --list, this block is entered only
                           // when cancelling, and a failed parse has already returned.
                           return cancel(args->id, *number);
                       }
                       // Planning comes before the look at the home, so mistakes in the arguments
                       // are reported first, whatever state the home is in.
                       auto planned = schedule_of(*args);
                       if (!planned) return std::unexpected(planned.error());
                       if (auto failed = unusable_home()) return *failed;
                       return schedule(*args, *planned);
                   }};
}

}  // namespace qiv::cli
