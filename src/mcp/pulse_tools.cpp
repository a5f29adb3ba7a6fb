/*
 * Builds the tools that schedule, list and cancel timed pulses for a perch. Each handler first
 * turns its JSON arguments into checked values, throwing BadArgument for a bad one, and only then
 * touches pulse data; failures met after that come back as error results. Listing and cancelling
 * share one numbering, counted from 1 over the pending pulses, so a number from a list is what a
 * cancel takes. Scheduling reads the clock once and uses that instant for the whole call.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "base/time_text.h"
#include "mcp/tool_arguments.h"
#include "mcp/tool_groups.h"
#include "operator/views.h"
#include "perch/home.h"
#include "platform/timestamp.h"
#include "pulses/pulses.h"
#include "perch/layout.h"

namespace qiv::mcp {
namespace {

/// "every", "until" and "count" as a series, or nothing when "every" is absent.
std::optional<PulseRepeat> repetition(const Json& arguments) {
    auto every = optional_integer(arguments, "every");
    auto until = optional_integer(arguments, "until");
    auto count = optional_integer(arguments, "count");
    if (!every) {
        // Refused instead of ignored: otherwise a caller who forgot "every" would get a one-shot
        // pulse while expecting a series.
        if (until || count) {
            throw BadArgument{"\"until\" and \"count\" go with \"every\""};
        }
        return std::nullopt;
    }
    if (*every < kMinRepeatSecs) {
        throw BadArgument{"\"every\" must be at least " + std::to_string(kMinRepeatSecs) + " seconds"};
    }
    // With both given it would be unclear which limit ends the series. With neither, the series is
    // open-ended.
    if (until && count) {
        throw BadArgument{"a series ends by \"until\" or by \"count\", not both"};
    }
    // A count of 1 is accepted and makes a series with a single pulse.
    if (count && *count < 1) {
        throw BadArgument{"\"count\" must be at least 1"};
    }
    // At this point at most one of until and count holds a value.
    return PulseRepeat{*every, until, count};
}

// Describes the output of operator_view::repeat_json. Null is among the types because a one-shot
// pulse has no series to describe.
Json repeat_schema() {
    return Json{{"type", Json::array({"object", "null"})},
                {"description",
                 "A series: every (seconds), until (epoch or null), left (pulses left, the pending one included, "
                 "or null when open-ended), text (the same in words); null for a one-shot pulse"}};
}

/// "at" as a due time: an ISO 8601 date-time, a clock time, or seconds since the
/// epoch (a number or its text); an epoch in milliseconds is refused, by the same
/// rule as qiv alarm --at.
std::optional<std::int64_t> due_time(const Json& arguments, std::int64_t now) {
    // An explicit null counts as absent, so a client may send every member and leave unused ones
    // null.
    if (!arguments.contains("at") || arguments["at"].is_null()) return std::nullopt;
    const Json& at = arguments["at"];
    if (at.is_string()) {
        // The parser gets the current time because a bare clock time such as 14:30 means the next
        // one after now.
        auto parsed = parse_due_time(at.get<std::string>(), now);
        if (!parsed) throw BadArgument{"\"at\": " + parsed.error()};
        return *parsed;
    }
    // The dereference relies on the check at the top: "at" is known to be present and not null
    // here.
    const std::int64_t epoch = *optional_integer(arguments, "at");
    // Without this refusal a number in milliseconds would be taken as seconds and put the pulse
    // thousands of years ahead.
    if (auto refusal = millisecond_epoch_refusal(epoch)) throw BadArgument{"\"at\": " + *refusal};
    return epoch;
}

std::filesystem::path pulse_file_of(const std::string& id) {
    // Listing and cancelling create nothing, not even the pulses directory.
    return layout::pulse_file(operator_view::home_path(), id);
}

// The caller supplies the number, since an entry does not know its place: list_pulses counts it
// up, cancel_pulse repeats the one it was asked for.
Json pulse_json(std::size_t number, const PulseEntry& entry) {
    return Json{{"number", number}, {"epoch", entry.epoch}, {"time", pulse_time_text(entry.epoch)},
                {"message", entry.message}, {"repeat", operator_view::repeat_json(entry)}};
}

}  // namespace

/// `own_id`: the perch a session speaks for (qiv mcp --as), the default `perch`.
Tool schedule_pulse_tool(const std::optional<std::string>& own_id) {
    // The steps run from argument checks through the first due time to storing the pulse; the
    // result is worded only after storing has succeeded.
    Tool tool;
    tool.name = "schedule_pulse";
    tool.title = "Schedule a pulse";
    tool.description =
        "Schedule a timed reminder (pulse) for a perch: when its second comes, the message enters the perch's "
        "spool and its listener shows it as an alarm. Give \"at\" (a time) or \"in\" (seconds from now), or "
        "\"every\" for a series (then at most one of them sets the first pulse, else it is one period from now). "
        "A time in the past is due at once (the result warns). A series fires on its own schedule; a listener "
        "that was down fires it once, then goes on. cancel_pulse ends a series.";
    tool.input_schema = object_schema(
        Json{{"perch", perch_property(own_id, "Perch id that receives the pulse")},
             {"at",
              {{"type", Json::array({"string", "integer"})},
               {"description", "Due time: ISO 8601 (2026-12-15T14:30:00+01:00; without an offset it is local "
                               "time), a clock time 14:30 (the next one), or seconds since the UNIX epoch"}}},
             {"in", {{"type", "integer"}, {"minimum", 0}, {"description", "Due this many seconds from now"}}},
             {"every",
              {{"type", "integer"},
               {"minimum", kMinRepeatSecs},
               {"description", "Repeat every this many seconds (a series; at least 60)"}}},
             {"until",
              {{"type", "integer"},
               {"description", "With every: no pulse of the series later than this UNIX epoch second"}}},
             {"count",
              {{"type", "integer"}, {"minimum", 1}, {"description", "With every: this many pulses in all"}}},
             {"message", string_property("The pulse's text")}},
        required_with_perch(own_id, {"message"}));
    // "repeat" and "warning" are not required because the handler adds them only for a series and
    // for a time already past.
    tool.output_schema = object_schema(
        Json{{"perch", {{"type", "string"}}},
             {"epoch", {{"type", "integer"}}},
             {"due", {{"type", "string"}, {"description", "the epoch as local time"}}},
             {"message", {{"type", "string"}}},
             {"repeat", repeat_schema()},
             {"warning", {{"type", "string"}, {"description", "present when the due time is already past"}}}},
        Json::array({"perch", "epoch", "due", "message"}));
    // own_id is a reference parameter, so the closure keeps its own copy for calls made after this
    // function has returned.
    tool.call = [schema = tool.input_schema, own_id](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            std::string perch = perch_argument(arguments, own_id);
            std::string message = required_string(arguments, "message");
            check_not_empty("message", message);
            // Read once so that a clock time in "at", the offset in "in" and the check for a past
            // time all refer to the same instant.
            const std::int64_t now = wall_clock_secs();
            auto at = due_time(arguments, now);
            auto in = optional_integer(arguments, "in");
            auto repeat = repetition(arguments);
            // Two different first times would conflict, with or without a series.
            if (at && in) {
                throw BadArgument{"give exactly one of \"at\" (a time) or \"in\" (seconds from now)"};
            }
            // "every" alone is enough, as the first pulse then comes one period from now: every
            // 3600 at epoch 1000000 starts at 1003600.
            if (!at && !in && !repeat) {
                throw BadArgument{"give exactly one of \"at\" (a time) or \"in\" (seconds from now), or "
                                  "\"every\" for a series"};
            }
            auto first = first_pulse_epoch(at, in, repeat, now);
            if (!first) {
                // Each case throws, so the dereference after this block is reached only with a
                // value. A new error kind needs its own case here, or that dereference would read
                // a result that holds none.
                switch (first.error().kind) {
                case FirstPulseError::Kind::negative_ahead: throw BadArgument{"\"in\" must not be negative"};
                case FirstPulseError::Kind::past_largest_epoch:
                    // The message names the argument that set the first pulse: "in" when it was
                    // given, otherwise "every".
                    throw BadArgument{std::string(in ? "\"in\"" : "\"every\"") +
                                      " reaches past the largest time a pulse can hold"};
                case FirstPulseError::Kind::until_before_first:
                    throw BadArgument{"\"until\" comes before the first pulse at " +
                                      pulse_time_text(first.error().epoch)};
                }
            }
            const std::int64_t epoch = *first;
            // A failure here lies in storing the pulse and not in the arguments, hence an error
            // result in place of BadArgument. Unlike the other two tools, this one does not call
            // unknown_perch first.
            if (auto scheduled = schedule_pulse(perch, epoch, message, repeat); !scheduled) {
                return tool_error("The pulse was not scheduled: " + scheduled.error());
            }
            std::string due = pulse_time_text(epoch);
            Json result{{"perch", perch}, {"epoch", epoch}, {"due", due}, {"message", message}};
            std::string text = "Pulse scheduled for " + perch + " at " + due + " (epoch " + std::to_string(epoch) + ")";
            if (repeat) {
                // Built only to describe the series: the JSON and the words both come from this
                // one entry, so they agree.
                const PulseEntry entry{epoch, message, repeat};
                result["repeat"] = operator_view::repeat_json(entry);
                text += ", " + series_text(entry);
            }
            text += ".";
            // The pulse is already stored at this point, so a past time earns a warning, not a
            // refusal. With now at 1000, a due time of 990 warns and 1000 does not.
            if (epoch < now) {
                result["warning"] = due + " is in the past; the pulse is due at once";
                text += " Warning: " + result["warning"].get<std::string>() + ".";
            }
            return ToolResult{text, result, false};
        });
    };
    return tool;
}

Tool list_pulses_tool(const std::optional<std::string>& own_id) {
    Tool tool;
    tool.name = "list_pulses";
    tool.title = "List pending pulses";
    tool.description =
        "List a perch's pending pulses, numbered in due order (the numbers cancel_pulse takes), with due time and "
        "text.";
    tool.input_schema = object_schema(Json{{"perch", perch_property(own_id)}}, required_with_perch(own_id));
    // The handler only loads the pulse file and formats it, so repeating a call changes nothing.
    tool.read_only = true;
    tool.idempotent = true;
    tool.call = [schema = tool.input_schema, own_id](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            std::string perch = perch_argument(arguments, own_id);
            // Without this check a mistyped perch id would look like a perch that has no pulses.
            if (auto unknown = operator_view::unknown_perch(perch)) return tool_error(*unknown);
            Json pulses = Json::array();
            std::size_t number = 0;
            for (const PulseEntry& entry : pending_pulses(load_pulse_file(pulse_file_of(perch)).entries)) {
                // Incremented before use, so the first pulse is number 1. The count runs over
                // pending_pulses, not over the raw file entries; cancel_pulse depends on callers
                // using these numbers.
                pulses.push_back(pulse_json(++number, entry));
            }
            Json result = {{"perch", perch}, {"pulses", pulses}};
            // The text is the same JSON as the structured result, for clients that read only text.
            return ToolResult{json_text(result), result, false};
        });
    };
    return tool;
}

Tool cancel_pulse_tool(const std::optional<std::string>& own_id) {
    Tool tool;
    tool.name = "cancel_pulse";
    tool.title = "Cancel a pulse";
    tool.description =
        "Cancel one pending pulse of a perch by its number from list_pulses (numbers shift as pulses fire, so list "
        "first); cancelling a series' pulse ends the series. A due pulse cannot be cancelled while the perch's "
        "listener runs.";
    tool.input_schema = object_schema(
        Json{{"perch", perch_property(own_id)},
             {"number", {{"type", "integer"}, {"minimum", 1}, {"description", "The pulse's number in list_pulses"}}}},
        required_with_perch(own_id, {"number"}));
    // A cancelled pulse is gone, and for a series so are all the pulses that would have followed.
    tool.destructive = true;
    tool.call = [schema = tool.input_schema, own_id](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            std::string perch = perch_argument(arguments, own_id);
            auto number = optional_integer(arguments, "number");
            if (!number) {
                throw BadArgument{"\"number\" is required"};
            }
            // Must come before the cast to an unsigned type, where -1 would turn into a huge
            // number instead of being refused.
            if (*number < 1) {
                throw BadArgument{"\"number\" counts from 1, as list_pulses does"};
            }
            if (auto unknown = operator_view::unknown_perch(perch)) return tool_error(*unknown);
            const auto wanted = static_cast<std::size_t>(*number);
            // Decides what happens to a pulse that is already due. A running listener may be
            // firing it at this moment, so cancelling is refused; with no listener nothing
            // competes for it and it can be cancelled.
            const bool listening = operator_view::live_listener(perch);
            auto outcome =
                cancel_pulse(pulse_file_of(perch), wanted, listening ? DuePulses::refuse : DuePulses::cancel);
            // Covers failures of the operation itself. A pulse that is due or does not exist is a
            // regular outcome, handled below.
            if (!outcome) {
                return tool_error("Cannot cancel a pulse of " + perch + ": " + outcome.error());
            }
            const std::string which = "pulse " + std::to_string(wanted) + " of " + perch;
            switch (outcome->kind) {
            case CancelOutcome::Kind::cancelled: {
                // Describes the entry the cancel returned, not one from an earlier list, so the
                // caller sees what was really removed and can notice a number that had shifted.
                Json result = {{"perch", perch}, {"cancelled", pulse_json(wanted, outcome->entry)}};
                return ToolResult{"Cancelled " + which + ": " + pulse_time_text(outcome->entry.epoch) + " \"" +
                                      outcome->entry.message + "\"" +
                                      (outcome->entry.repeat ? "; its series ends." : "."),
                                  result, false};
            }
            case CancelOutcome::Kind::due:
                return tool_error("Not cancelled: " + which + " is due and the perch's listener is firing it.");
            // Leaves the switch for the closing message, which gives the pending count: asking for
            // 4 when 3 are pending reports "pending pulse 4 (3 pending)".
            case CancelOutcome::Kind::no_such_pulse: break;
            }
            return tool_error(perch + " has no pending pulse " + std::to_string(wanted) + " (" +
                              std::to_string(outcome->pending) +
                              " pending); it may have fired already. Call list_pulses for the current numbers.");
        });
    };
    return tool;
}

}  // namespace qiv::mcp
