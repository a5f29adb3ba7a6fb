#include "mcp/tools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time_text.h"
#include "base/utf8.h"
#include "mcp/inbox.h"
#include "operator/views.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/timestamp.h"
#include "pulses/pulses.h"
#include "wire/frames.h"

namespace qiv::mcp {
namespace {

/// An argument problem, worded for the agent.
struct BadArgument {
    std::string what;
};

/// Refuses members the schema does not name, so that a misspelt argument is
/// reported instead of silently ignored.
void check_known(const Json& arguments, const Json& schema) {
    for (const auto& [key, value] : arguments.items()) {
        if (!schema["properties"].contains(key)) {
            throw BadArgument{"unknown argument \"" + key + "\""};
        }
    }
}

std::optional<std::string> optional_string(const Json& arguments, const std::string& key) {
    if (!arguments.contains(key) || arguments[key].is_null()) {
        return std::nullopt;
    }
    if (!arguments[key].is_string()) {
        throw BadArgument{"\"" + key + "\" must be a string"};
    }
    return arguments[key].get<std::string>();
}

std::string required_string(const Json& arguments, const std::string& key) {
    auto value = optional_string(arguments, key);
    if (!value) {
        throw BadArgument{"\"" + key + "\" is required"};
    }
    return *value;
}

/// A whole number that fits 64 signed bits; 5.0 counts, 5.5 does not.
std::optional<std::int64_t> optional_integer(const Json& arguments, const std::string& key) {
    if (!arguments.contains(key) || arguments[key].is_null()) {
        return std::nullopt;
    }
    const Json& value = arguments[key];
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw BadArgument{"\"" + key + "\" is out of range"};
        }
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        // 2^63 is exactly representable; everything below it in magnitude fits.
        constexpr double kLimit = 9223372036854775808.0;
        if (std::trunc(number) == number && number >= -kLimit && number < kLimit) {
            return static_cast<std::int64_t>(number);
        }
    }
    throw BadArgument{"\"" + key + "\" must be a whole number"};
}

/// Text an agent is to read must say something (as on the command line).
void check_not_empty(const std::string& key, const std::string& text) {
    if (is_blank(text)) {
        throw BadArgument{"\"" + key + "\" is empty: there is nothing to deliver"};
    }
}

void check_perch_id(const std::string& key, const std::string& id) {
    if (auto valid = validate_perch_id(id); !valid) {
        throw BadArgument{"\"" + key + "\": " + valid.error()};
    }
}

/// Runs a tool body, turning an argument problem into an error result.
template <class Body>
ToolResult guarded(const Json& arguments, const Json& schema, Body&& body) {
    try {
        check_known(arguments, schema);
        return body();
    } catch (const BadArgument& bad) {
        return tool_error("Invalid arguments: " + bad.what);
    }
}

Json string_property(std::string description) {
    return Json{{"type", "string"}, {"description", std::move(description)}};
}

Json object_schema(Json properties, Json required) {
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required)},
                {"additionalProperties", false}};
}

// ---------------------------------------------------------------- send_message

std::string outcome_name(SendReason reason) {
    switch (reason) {
    case SendReason::shown: return "shown";
    case SendReason::held: return "held";
    case SendReason::no_listener: return "no_listener";
    case SendReason::no_answer: return "no_answer";
    case SendReason::not_taken: return "not_taken";
    case SendReason::too_large: return "too_large";
    case SendReason::port_held_by_another_user: return "port_held_by_another_user";
    }
    return "no_listener";
}

std::string send_outcome_text(const std::string& target, const SendOutcome& outcome) {
    const std::string stored = "; the message is stored in its spool and its listener prints it from there.";
    switch (outcome.reason) {
    case SendReason::shown: return "Delivered to the running listener of " + target + " and shown to its agent.";
    case SendReason::held:
        return "Delivered to the running listener of " + target +
               ", but its agent is busy: the message is held and shown when the agent is idle again, within 5 "
               "minutes at most.";
    case SendReason::no_listener:
        return "No listener of " + target +
               " could be reached; the message is stored in its spool and is delivered when its listener runs.";
    case SendReason::no_answer:
        return "The listener of " + target + " did not answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSendConfirmTimeout).count()) + " s" +
               stored;
    case SendReason::not_taken:
        return "The listener of " + target + " closed the connection without taking the message" + stored;
    case SendReason::port_held_by_another_user:
        return "The port registered for " + target + " is held by another user (" + outcome.error +
               "); nothing was sent to it" + stored;
    case SendReason::too_large:
        return "The message is " + std::to_string(outcome.frame_bytes) +
               " bytes, more than one message over the wire may carry (" + std::to_string(kMaxFrameBytes) +
               "); it is stored whole in the spool of " + target + " and its listener prints it from there.";
    }
    return "Stored in the spool of " + target + ".";
}

void check_target_id(const std::string& key, const std::string& id) {
    if (is_remote_id(id)) {
        if (auto remote = parse_remote_id(id); !remote) {
            throw BadArgument{"\"" + key + "\": " + remote.error()};
        }
    } else {
        check_perch_id(key, id);
    }
}

void add_once(std::vector<std::string>& ids, const std::string& id) {
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
}

/// "to": one perch id or a list of them; each once, in the order given.
std::vector<std::string> recipients(const Json& to) {
    std::vector<std::string> ids;
    const Json list = to.is_array() ? to : Json::array({to});
    for (const Json& item : list) {
        if (!item.is_string()) throw BadArgument{"\"to\" must be a perch id or a list of perch ids"};
        const std::string id = item.get<std::string>();
        check_target_id("to", id);
        add_once(ids, id);
    }
    if (ids.empty()) throw BadArgument{"\"to\" names no perch"};
    return ids;
}

bool optional_flag(const Json& arguments, const std::string& key) {
    if (!arguments.contains(key) || arguments[key].is_null()) return false;
    if (!arguments[key].is_boolean()) throw BadArgument{"\"" + key + "\" must be true or false"};
    return arguments[key].get<bool>();
}

/// Who a call for several perches reaches, as `qiv send --to/--all/--under` picks
/// them: the "to" ids in their order, then every perch whose listener runs ("all")
/// or each perch nested under "under", the sender left out of those two (it wrote
/// the message); each once.
struct Addressees {
    std::vector<std::string> to;
    bool all = false;
    std::optional<std::string> under;
    std::optional<std::string> from;
};

/// The perches, or the registry's error text when it cannot be read. Throws when
/// "all" or "under" picks nobody: a call that reaches no one it asked for is a mistake.
std::expected<std::vector<std::string>, std::string> chosen_perches(const Addressees& to) {
    auto found = operator_view::message_recipients(to.to, to.all, to.under, to.from);
    if (!found) return std::unexpected(found.error());
    if ((to.all || to.under) && found->picked == 0) {
        const std::string key = to.all ? "\"all\"" : "\"under\"";
        if (found->sender_left_out) throw BadArgument{key + " selects no perch but the sender, " + *to.from};
        if (to.all) throw BadArgument{key + " selects no perch: no listener is running"};
        throw BadArgument{key + " selects no perch: " + *to.under + " has no nested perches"};
    }
    return std::move(found->ids);
}

/// A copy to each perch; one line and one result per perch, and an error result
/// when any of them did not get it.
ToolResult send_to_each(const std::vector<std::string>& targets, const std::string& from, const std::string& body) {
    std::string text;
    Json results = Json::array();
    std::vector<std::string> failed;
    for (const auto& target : targets) {
        SendOutcome outcome = deliver_message(target, from, body);
        switch (outcome.route) {
        case SendRoute::direct:
        case SendRoute::spooled:
            text += send_outcome_text(target, outcome) + "\n";
            results.push_back(Json{{"target", target},
                                   {"delivery", outcome.route == SendRoute::direct ? "direct" : "spooled"},
                                   {"outcome", outcome_name(outcome.reason)}});
            continue;
        case SendRoute::outbox:
            text += "Stored in this machine's relay outbox; the relay carries it to " + target + ".\n";
            results.push_back(Json{{"target", target}, {"delivery", "outbox"}, {"outcome", "relay_outbox"}});
            continue;
        case SendRoute::refused:
        case SendRoute::lost: break;
        }
        text += "Not sent to " + target + ": " + outcome.error + "\n";
        results.push_back(Json{{"target", target}, {"delivery", "not_sent"}, {"error", outcome.error}});
        failed.push_back(target);
    }
    if (!failed.empty()) {
        text += std::to_string(failed.size()) + " of " + std::to_string(targets.size()) +
                " perches did not get the message: ";
        for (std::size_t i = 0; i < failed.size(); ++i) text += (i > 0 ? ", " : "") + failed[i];
        text += ".\n";
    }
    text.pop_back();
    return ToolResult{std::move(text), Json{{"results", std::move(results)}}, !failed.empty()};
}

/// `own_id`: the perch a session speaks for (qiv mcp --as), the default `from`.
Tool send_message_tool(const std::optional<std::string>& own_id) {
    Tool tool;
    tool.name = "send_message";
    tool.title = "Send a message";
    tool.description =
        "Send a text message to another agent's perch (target), or a copy to each of several: those named in to, "
        "every perch whose listener runs (all), or the perches nested under a parent (under). Each is handed to "
        "the perch's listener at once when one is running, otherwise kept in the perch's spool until its listener "
        "starts. The result says which, for each perch: shown to the agent, held while the agent is busy, or "
        "queued and why; it is an error when any perch did not get the message.";
    tool.input_schema = object_schema(
        Json{{"target", string_property("Perch id of the receiving agent, or MACHINE:PERCH for an agent on another "
                                          "machine (carried by the relay). Give this, or to, all or under.")},
             {"to",
              {{"anyOf", Json::array({Json{{"type", "string"}},
                                      Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}}})},
               {"description", "Instead of target: one perch id or a list of them (MACHINE:PERCH too); each gets "
                               "its own copy, once, and the result has one entry per perch. Adds to all or under"}}},
             {"all",
              {{"type", "boolean"},
               {"description", "Instead of target: every perch whose listener is running, except from"}}},
             {"under", string_property("Instead of target: every perch nested under this parent perch (its workers, "
                                       "its psyche), except from; not with all")},
             {"body", string_property("The message text")},
             {"from", string_property(own_id ? "Your own perch id, shown to the receiver so it can reply; "
                                               "defaults to " + *own_id
                                             : "Your own perch id, shown to the receiver so it can reply; omit to "
                                               "send without one")}},
        Json::array({"body"}));
    tool.output_schema = object_schema(
        Json{{"target", {{"type", "string"}}},
             {"delivery",
              {{"type", "string"},
               {"enum", {"direct", "spooled", "outbox"}},
               {"description", "direct: handed to the running listener; spooled: stored until it runs; outbox: "
                               "stored for the relay, which carries it to another machine"}}},
             {"outcome",
              {{"type", "string"},
               {"enum",
                {"shown", "held", "no_listener", "no_answer", "not_taken", "too_large", "port_held_by_another_user",
                 "relay_outbox"}},
               {"description",
                "shown: printed to the agent at once; held: the agent is busy, shown when it is idle again "
                "(within 5 minutes); relay_outbox: waiting for the relay; otherwise why it waits in the spool"}}},
             {"results",
              {{"type", "array"},
               {"description", "For a call with to, all or under (then the only member): one entry per perch, "
                               "as above; delivery not_sent, with error saying why, for a perch that did not "
                               "get the message"},
               {"items", object_schema(Json{{"target", {{"type", "string"}}},
                                            {"delivery",
                                             {{"type", "string"},
                                              {"enum", {"direct", "spooled", "outbox", "not_sent"}}}},
                                            {"outcome", {{"type", "string"}}},
                                            {"error", {{"type", "string"}}}},
                                       Json::array({"target", "delivery"}))}}}},
        Json::array());
    tool.call = [schema = tool.input_schema, own_id](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            // "target" names one perch; "to", "all" and "under" several, each answered on its own.
            const std::optional<std::string> named = optional_string(arguments, "target");
            Addressees several;
            const bool to_given = arguments.contains("to") && !arguments["to"].is_null();
            if (to_given) several.to = recipients(arguments["to"]);
            several.all = optional_flag(arguments, "all");
            several.under = optional_string(arguments, "under");
            const bool to_many = to_given || several.all || several.under;
            if (named && to_many) throw BadArgument{"give \"target\", or \"to\", \"all\" or \"under\", not both"};
            if (!named && !to_many) {
                throw BadArgument{"\"target\" is required, or \"to\", \"all\" or \"under\" for several perches"};
            }
            if (several.all && several.under) throw BadArgument{"\"all\" and \"under\" cannot be combined"};
            if (several.under) check_perch_id("under", *several.under);
            const std::string target = named.value_or("");
            const std::string body = required_string(arguments, "body");
            several.from = optional_string(arguments, "from");
            if (!several.from && own_id) several.from = own_id;
            const std::string from = several.from.value_or("");
            if (!to_many) check_target_id("target", target);
            check_not_empty("body", body);
            if (several.from) check_perch_id("from", from);
            if (to_many) {
                auto targets = chosen_perches(several);
                if (!targets) {
                    return tool_error("The message was not sent: cannot read the registry of listeners: " +
                                      targets.error());
                }
                return send_to_each(*targets, from, body);
            }
            // Asked before sending: the spool write creates the perch directory.
            const bool unknown = !is_remote_id(target) && operator_view::never_seen(target);
            SendOutcome outcome = deliver_message(target, from, body);
            switch (outcome.route) {
            case SendRoute::direct:
            case SendRoute::spooled:
                return ToolResult{send_outcome_text(target, outcome) +
                                      (outcome.route == SendRoute::spooled && unknown
                                           ? " Note: no perch '" + target +
                                                 "' exists yet; the message waits until a listener starts for it."
                                           : ""),
                                  Json{{"target", target},
                                       {"delivery", outcome.route == SendRoute::direct ? "direct" : "spooled"},
                                       {"outcome", outcome_name(outcome.reason)}},
                                  false};
            case SendRoute::outbox:
                return ToolResult{"Stored in this machine's relay outbox; the relay carries it to " + target + ".",
                                  Json{{"target", target}, {"delivery", "outbox"}, {"outcome", "relay_outbox"}},
                                  false};
            case SendRoute::refused: return tool_error("Invalid arguments: \"target\": " + outcome.error);
            case SendRoute::lost: break;
            }
            return tool_error("The message was not sent: no listener of " + target +
                              " could be reached and its spool could not be written: " + outcome.error);
        });
    };
    return tool;
}

// -------------------------------------------------------------- schedule_pulse

/// "every", "until" and "count" as a series, or nothing when "every" is absent.
std::optional<PulseRepeat> repetition(const Json& arguments) {
    auto every = optional_integer(arguments, "every");
    auto until = optional_integer(arguments, "until");
    auto count = optional_integer(arguments, "count");
    if (!every) {
        if (until || count) {
            throw BadArgument{"\"until\" and \"count\" go with \"every\""};
        }
        return std::nullopt;
    }
    if (*every < kMinRepeatSecs) {
        throw BadArgument{"\"every\" must be at least " + std::to_string(kMinRepeatSecs) + " seconds"};
    }
    if (until && count) {
        throw BadArgument{"a series ends by \"until\" or by \"count\", not both"};
    }
    if (count && *count < 1) {
        throw BadArgument{"\"count\" must be at least 1"};
    }
    return PulseRepeat{*every, until, count};
}

Json repeat_schema() {
    return Json{{"type", Json::array({"object", "null"})},
                {"description",
                 "A series: every (seconds), until (epoch or null), left (pulses left, the pending one included, "
                 "or null when open-ended), text (the same in words); null for a one-shot pulse"}};
}

/// Epoch values this far from 0 or further are milliseconds: any date after 1973
/// is, in milliseconds, while in seconds they would be the year 5138.
constexpr std::int64_t kMillisecondEpochs = 100'000'000'000;

/// "at" as a due time: an ISO 8601 date-time, a clock time, or seconds since the
/// epoch (a number or its text); an epoch in milliseconds is refused.
std::optional<std::int64_t> due_time(const Json& arguments, std::int64_t now) {
    if (!arguments.contains("at") || arguments["at"].is_null()) return std::nullopt;
    const Json& at = arguments["at"];
    std::int64_t epoch = 0;
    bool counted = true;  // given as a count of seconds
    if (at.is_string()) {
        const std::string text = at.get<std::string>();
        auto parsed = parse_due_time(text, now);
        if (!parsed) throw BadArgument{"\"at\": " + parsed.error()};
        epoch = *parsed;
        counted = text.find_first_not_of("-+0123456789") == std::string::npos;
    } else {
        epoch = *optional_integer(arguments, "at");
    }
    if (counted && (epoch >= kMillisecondEpochs || epoch <= -kMillisecondEpochs)) {
        throw BadArgument{"\"at\" is " + std::to_string(epoch) +
                          ", which looks like milliseconds since the epoch; give seconds (" +
                          std::to_string(epoch / 1000) + ")"};
    }
    return epoch;
}

/// `own_id`: the perch a session speaks for (qiv mcp --as), the default `perch`.
Tool schedule_pulse_tool(const std::optional<std::string>& own_id) {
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
        Json{{"perch", string_property(own_id ? "Perch id that receives the pulse; defaults to " + *own_id
                                              : "Perch id that receives the pulse")},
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
        Json::array({"perch", "message"}));
    tool.output_schema = object_schema(
        Json{{"perch", {{"type", "string"}}},
             {"epoch", {{"type", "integer"}}},
             {"due", {{"type", "string"}, {"description", "the epoch as local time"}}},
             {"message", {{"type", "string"}}},
             {"repeat", repeat_schema()},
             {"warning", {{"type", "string"}, {"description", "present when the due time is already past"}}}},
        Json::array({"perch", "epoch", "due", "message"}));
    tool.call = [schema = tool.input_schema, own_id](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            auto named = optional_string(arguments, "perch");
            if (!named && !own_id) throw BadArgument{"\"perch\" is required"};
            std::string perch = named.value_or(own_id.value_or(""));
            std::string message = required_string(arguments, "message");
            check_perch_id("perch", perch);
            check_not_empty("message", message);
            const std::int64_t now = now_secs();
            auto at = due_time(arguments, now);
            auto in = optional_integer(arguments, "in");
            auto repeat = repetition(arguments);
            if (at && in) {
                throw BadArgument{"give exactly one of \"at\" (a time) or \"in\" (seconds from now)"};
            }
            if (!at && !in && !repeat) {
                throw BadArgument{"give exactly one of \"at\" (a time) or \"in\" (seconds from now), or "
                                  "\"every\" for a series"};
            }
            std::int64_t epoch = 0;
            if (at) {
                epoch = *at;
            } else {
                // A series without a first time starts one period from now.
                const std::int64_t ahead = in ? *in : repeat->every_secs;
                if (ahead < 0) {
                    throw BadArgument{"\"in\" must not be negative"};
                }
                if (ahead > std::numeric_limits<std::int64_t>::max() - now) {
                    throw BadArgument{std::string(in ? "\"in\"" : "\"every\"") +
                                      " reaches past the largest time a pulse can hold"};
                }
                epoch = now + ahead;
            }
            if (repeat && repeat->until && *repeat->until < epoch) {
                throw BadArgument{"\"until\" comes before the first pulse at " + pulse_time_text(epoch)};
            }
            if (auto scheduled = schedule_pulse(perch, epoch, message, repeat); !scheduled) {
                return tool_error("The pulse was not scheduled: " + scheduled.error());
            }
            std::string due = pulse_time_text(epoch);
            Json result{{"perch", perch}, {"epoch", epoch}, {"due", due}, {"message", message}};
            std::string text = "Pulse scheduled for " + perch + " at " + due + " (epoch " + std::to_string(epoch) + ")";
            if (repeat) {
                const PulseEntry entry{epoch, message, repeat};
                result["repeat"] = operator_view::repeat_json(entry);
                text += ", " + series_text(entry);
            }
            text += ".";
            if (epoch < now) {
                result["warning"] = due + " is in the past; the pulse is due at once";
                text += " Warning: " + result["warning"].get<std::string>() + ".";
            }
            return ToolResult{text, result, false};
        });
    };
    return tool;
}

// ------------------------------------------------------------ operator's views

/// The same text `qiv status --json` and `qiv peek --json` print.
std::string json_text(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::filesystem::path pulse_file_of(const std::string& id) {
    // Listing and cancelling create nothing, not even the pulses directory.
    return operator_view::home_path() / "pulses" / path_from_utf8(id + ".json");
}

Json pulse_json(std::size_t number, const PulseEntry& entry) {
    return Json{{"number", number}, {"epoch", entry.epoch}, {"time", pulse_time_text(entry.epoch)},
                {"message", entry.message}, {"repeat", operator_view::repeat_json(entry)}};
}

Json perch_property() { return string_property("Perch id"); }

Tool status_tool() {
    Tool tool;
    tool.name = "status";
    tool.title = "Perch status";
    tool.description =
        "Show every perch of this machine's home (or only the named one): its listener and whether it runs, "
        "waiting messages and pending pulses; the same data as `qiv status --json`.";
    tool.input_schema = object_schema(
        Json{{"perch", string_property("Only this perch id; omit for every perch")}}, Json::array());
    tool.read_only = true;
    tool.idempotent = true;
    tool.call = [schema = tool.input_schema](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            auto perch = optional_string(arguments, "perch");
            if (perch) {
                check_perch_id("perch", *perch);
            }
            Json report = operator_view::to_json(perch ? operator_view::gather_status(*perch)
                                                       : operator_view::gather_status());
            return ToolResult{json_text(report), report, false};
        });
    };
    return tool;
}

Tool peek_tool() {
    Tool tool;
    tool.name = "peek";
    tool.title = "Peek at waiting messages";
    tool.description =
        "List the messages waiting undelivered in a perch's spool, oldest first, without delivering or removing "
        "them; the same data as `qiv peek --json`.";
    tool.input_schema = object_schema(Json{{"perch", perch_property()}}, Json::array({"perch"}));
    tool.read_only = true;
    tool.idempotent = true;
    tool.call = [schema = tool.input_schema](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            std::string perch = required_string(arguments, "perch");
            check_perch_id("perch", perch);
            auto messages = operator_view::peek_messages(perch);
            if (!messages) {
                return tool_error("Cannot read the spool of " + perch + ": " + messages.error());
            }
            Json list = operator_view::to_json(*messages);
            // Structured content is an object; the text is the array itself.
            return ToolResult{json_text(list), Json{{"perch", perch}, {"messages", list}}, false};
        });
    };
    return tool;
}

Tool list_pulses_tool() {
    Tool tool;
    tool.name = "list_pulses";
    tool.title = "List pending pulses";
    tool.description =
        "List a perch's pending pulses, numbered in due order (the numbers cancel_pulse takes), with due time and "
        "text.";
    tool.input_schema = object_schema(Json{{"perch", perch_property()}}, Json::array({"perch"}));
    tool.read_only = true;
    tool.idempotent = true;
    tool.call = [schema = tool.input_schema](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            std::string perch = required_string(arguments, "perch");
            check_perch_id("perch", perch);
            Json pulses = Json::array();
            std::size_t number = 0;
            for (const PulseEntry& entry : pending_pulses(load_pulse_file(pulse_file_of(perch)).entries)) {
                pulses.push_back(pulse_json(++number, entry));
            }
            Json result = {{"perch", perch}, {"pulses", pulses}};
            return ToolResult{json_text(result), result, false};
        });
    };
    return tool;
}

Tool cancel_pulse_tool() {
    Tool tool;
    tool.name = "cancel_pulse";
    tool.title = "Cancel a pulse";
    tool.description =
        "Cancel one pending pulse of a perch by its number from list_pulses (numbers shift as pulses fire, so list "
        "first); cancelling a series' pulse ends the series. A due pulse cannot be cancelled while the perch's "
        "listener runs.";
    tool.input_schema = object_schema(
        Json{{"perch", perch_property()},
             {"number", {{"type", "integer"}, {"minimum", 1}, {"description", "The pulse's number in list_pulses"}}}},
        Json::array({"perch", "number"}));
    tool.destructive = true;
    tool.call = [schema = tool.input_schema](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            std::string perch = required_string(arguments, "perch");
            check_perch_id("perch", perch);
            auto number = optional_integer(arguments, "number");
            if (!number) {
                throw BadArgument{"\"number\" is required"};
            }
            if (*number < 1) {
                throw BadArgument{"\"number\" counts from 1, as list_pulses does"};
            }
            const auto wanted = static_cast<std::size_t>(*number);
            const bool listening = operator_view::live_listener(perch);
            auto outcome =
                cancel_pulse(pulse_file_of(perch), wanted, listening ? DuePulses::refuse : DuePulses::cancel);
            if (!outcome) {
                return tool_error("Cannot cancel a pulse of " + perch + ": " + outcome.error());
            }
            const std::string which = "pulse " + std::to_string(wanted) + " of " + perch;
            switch (outcome->kind) {
            case CancelOutcome::Kind::cancelled: {
                Json result = {{"perch", perch}, {"cancelled", pulse_json(wanted, outcome->entry)}};
                return ToolResult{"Cancelled " + which + ": " + pulse_time_text(outcome->entry.epoch) + " \"" +
                                      outcome->entry.message + "\"" +
                                      (outcome->entry.repeat ? "; its series ends." : "."),
                                  result, false};
            }
            case CancelOutcome::Kind::due:
                return tool_error("Not cancelled: " + which + " is due and the perch's listener is firing it.");
            case CancelOutcome::Kind::no_such_pulse: break;
            }
            return tool_error(perch + " has no pending pulse " + std::to_string(wanted) + " (" +
                              std::to_string(outcome->pending) +
                              " pending); it may have fired already. Call list_pulses for the current numbers.");
        });
    };
    return tool;
}

// ------------------------------------------------------------------------ who

std::string who_line(const operator_view::PerchStatus& perch, const std::optional<std::string>& own_id) {
    using operator_view::ListenerLiveness;
    std::string line = perch.id;
    if (perch.parent) line += " (under " + *perch.parent + ")";
    if (own_id && perch.id == *own_id && !perch.parent) line += " (you)";
    line += ": ";
    switch (perch.listener) {
    case ListenerLiveness::alive: line += perch.idle ? "listening, idle" : "listening, busy"; break;
    case ListenerLiveness::dead: line += "listener died"; break;
    case ListenerLiveness::stopped:
    case ListenerLiveness::none: line += "not listening"; break;
    }
    switch (perch.spool.state) {
    case operator_view::SpoolSummary::State::locked: line += ", spool locked"; break;
    case operator_view::SpoolSummary::State::unreadable: line += ", spool unreadable"; break;
    default: line += ", " + std::to_string(perch.spool.waiting) + " waiting"; break;
    }
    if (perch.pulses.empty()) return line + ", no pulse";
    return line + ", next pulse " + perch.pulses.front().time + " \"" + perch.pulses.front().entry.message + "\"";
}

Json who_json(const operator_view::PerchStatus& perch) {
    using operator_view::ListenerLiveness;
    const bool alive = perch.listener == ListenerLiveness::alive;
    const bool readable = perch.spool.state == operator_view::SpoolSummary::State::ok ||
                          perch.spool.state == operator_view::SpoolSummary::State::absent;
    Json next = nullptr;
    if (!perch.pulses.empty()) {
        next = Json{{"due", perch.pulses.front().time}, {"message", perch.pulses.front().entry.message}};
    }
    Json row = {{"id", perch.id}};
    if (perch.parent) row["parent"] = *perch.parent;
    row["listener"] = operator_view::liveness_text(perch.listener);
    row["agent"] = alive ? Json(perch.idle ? "idle" : "busy") : Json(nullptr);
    row["waiting"] = readable ? Json(perch.spool.waiting) : Json(nullptr);
    row["next_pulse"] = std::move(next);
    return row;
}

Tool who_tool(const std::optional<std::string>& own_id) {
    Tool tool;
    tool.name = "who";
    tool.title = "Who is around";
    tool.description =
        "One short line per perch on this machine: whether its listener runs, whether its agent is idle (can "
        "take a message now) or busy, how many messages wait for it, and its next pulse.";
    tool.input_schema = object_schema(Json::object(), Json::array());
    Json row = {{"type", "object"},
                {"properties",
                 {{"id", {{"type", "string"}}},
                  {"parent", {{"type", "string"}}},
                  {"listener", {{"type", "string"}, {"enum", {"alive", "stopped", "dead", "none"}}}},
                  {"agent", {{"type", Json::array({"string", "null"})}, {"description", "idle or busy while it listens"}}},
                  {"waiting", {{"type", Json::array({"integer", "null"})}, {"description", "null: the spool cannot be read"}}},
                  {"next_pulse", {{"type", Json::array({"object", "null"})}, {"description", "due (local time) and message"}}}}},
                {"required", {"id", "listener", "agent", "waiting", "next_pulse"}}};
    tool.output_schema =
        object_schema(Json{{"perches", {{"type", "array"}, {"items", std::move(row)}}}}, Json::array({"perches"}));
    tool.read_only = true;
    tool.idempotent = true;
    tool.call = [schema = tool.input_schema, own_id](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            auto report = operator_view::gather_status();
            Json rows = Json::array();
            std::string text;
            for (const auto& perch : report.perches) {
                rows.push_back(who_json(perch));
                text += (text.empty() ? "" : "\n") + who_line(perch, own_id);
            }
            if (text.empty()) text = "No perches yet under " + display_path(report.home) + ".";
            return ToolResult{text, Json{{"perches", std::move(rows)}}, false};
        });
    };
    return tool;
}

// ------------------------------------------------------------ the inbox tools

/// Why the inbox cannot serve now (nothing while it can).
using InboxUnavailable = std::function<std::optional<std::string>()>;

/// The answer a request's handed-out rows are tied to.
std::string request_key(const CallContext& context) {
    return context.request_id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string message_text(const InboxMessage& message) {
    const std::string time = pulse_time_text(message.time);
    const std::string sender = message.from.empty() ? "(no sender)" : message.from;
    std::string head;
    if (message.kind == "pulse") {
        head = "Pulse due " + message.due + " (fired " + time + "):";
    } else if (message.kind == "event") {
        head = "Event from " + sender + ", " + time + ":";
    } else {
        head = "From " + sender + ", sent " + time + ":";
    }
    return head + "\n" + message.text;
}

Json message_json(const InboxMessage& message) {
    Json json = {{"from", message.from}, {"kind", message.kind}, {"time", pulse_time_text(message.time)},
                 {"text", message.text}};
    if (message.kind == "pulse") json["due"] = message.due;
    return json;
}

Json messages_schema() {
    Json item = {{"type", "object"},
                 {"properties",
                  {{"from", {{"type", "string"}, {"description", "the sender's perch id; empty when none was given"}}},
                   {"kind",
                    {{"type", "string"},
                     {"enum", {"message", "pulse", "event"}},
                     {"description", "pulse: one of your own timed pulses; event: an event line as another listener "
                                     "sent it"}}},
                   {"time", {{"type", "string"}, {"description", "when it was sent, or a pulse fired (ISO 8601)"}}},
                   {"text", {{"type", "string"}}},
                   {"due", {{"type", "string"}, {"description", "a pulse's due time"}}}}},
                 {"required", {"from", "kind", "time", "text"}}};
    return object_schema(Json{{"perch", {{"type", "string"}}},
                              {"messages", {{"type", "array"}, {"items", std::move(item)}}}},
                         Json::array({"perch", "messages"}));
}

/// The answer that hands `messages` out; `none` when there are none. Its rows are
/// settled with the answer: marked once it is written, pending again if it is not.
ToolResult messages_result(Inbox& inbox, const std::string& key, const std::vector<InboxMessage>& messages,
                           const std::string& none) {
    Json list = Json::array();
    std::string text;
    for (const auto& message : messages) {
        list.push_back(message_json(message));
        text += "\n\n" + message_text(message);
    }
    const std::string& id = inbox.own_id();
    if (messages.empty()) {
        text = none;
    } else {
        text = std::to_string(messages.size()) + (messages.size() == 1 ? " message" : " messages") + " for " + id +
               (messages.size() > 1 ? ", oldest first:" : ":") + text;
    }
    ToolResult result{text, Json{{"perch", id}, {"messages", std::move(list)}}, false, {}};
    result.after_write = [&inbox, key](bool written) { inbox.settle(key, written); };
    return result;
}

ToolResult settled_error(Inbox& inbox, const std::string& key, std::string message) {
    ToolResult result = tool_error(std::move(message));
    result.after_write = [&inbox, key](bool written) { inbox.settle(key, written); };
    return result;
}

Tool read_messages_tool(Inbox& inbox, InboxUnavailable unavailable) {
    Tool tool;
    tool.name = "read_messages";
    tool.title = "Read your messages";
    tool.description =
        "Take every message and fired pulse that has arrived for you, oldest first, each with its sender, kind, "
        "time and text. What it returns counts as delivered: it is not returned again. Returns at once.";
    tool.input_schema = object_schema(Json::object(), Json::array());
    tool.output_schema = messages_schema();
    tool.call_with_context = [schema = tool.input_schema, &inbox, unavailable](const Json& arguments,
                                                                                const CallContext& context) {
        return guarded(arguments, schema, [&] {
            if (auto why = unavailable ? unavailable() : std::nullopt) return tool_error(*why);
            const std::string key = request_key(context);
            auto taken = inbox.take(key, std::nullopt);
            if (!taken) return settled_error(inbox, key, "Cannot read the inbox of " + inbox.own_id() + ": " + taken.error());
            return messages_result(inbox, key, *taken, "No messages for " + inbox.own_id() + ".");
        });
    };
    return tool;
}

Tool wait_for_messages_tool(Inbox& inbox, InboxUnavailable unavailable) {
    Tool tool;
    tool.name = "wait_for_messages";
    tool.title = "Wait for messages";
    tool.description =
        "Wait until a message or pulse arrives for you (only from \"from\", when given) and return what has "
        "arrived, as read_messages does; returns empty after timeout_seconds. Use it to wait for a reply.";
    tool.input_schema = object_schema(
        Json{{"timeout_seconds",
              {{"type", "integer"},
               {"minimum", 0},
               {"maximum", kMaxWaitSecs},
               {"description", "Longest wait in seconds (default " + std::to_string(kDefaultWaitSecs) + ", at most " +
                                   std::to_string(kMaxWaitSecs) + "); keep it below your host's tool-call time-out"}}},
             {"from", string_property("Only a message from this perch id ends the wait; others stay for later")}},
        Json::array());
    tool.output_schema = messages_schema();
    tool.read_only = false;
    tool.runs_long = true;
    tool.call_with_context = [schema = tool.input_schema, &inbox, unavailable](const Json& arguments,
                                                                                const CallContext& context) {
        return guarded(arguments, schema, [&] {
            auto timeout = optional_integer(arguments, "timeout_seconds").value_or(kDefaultWaitSecs);
            if (timeout < 0 || timeout > kMaxWaitSecs) {
                throw BadArgument{"\"timeout_seconds\" must be between 0 and " + std::to_string(kMaxWaitSecs)};
            }
            auto from = optional_string(arguments, "from");
            if (from) check_perch_id("from", *from);
            if (auto why = unavailable ? unavailable() : std::nullopt) return tool_error(*why);
            const std::string key = request_key(context);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
            auto waited = inbox.wait(key, from, deadline, context.stop);
            if (!waited) return settled_error(inbox, key, "Cannot read the inbox of " + inbox.own_id() + ": " + waited.error());
            if (waited->end == Inbox::Waited::End::closed) {
                return settled_error(inbox, key, "No more messages here: " + inbox.closed_reason().value_or("the inbox is closed") +
                                                     "; this qiv mcp session ends.");
            }
            const std::string none = "Nothing " + (from ? "from " + *from + " " : std::string()) + "arrived for " +
                                     inbox.own_id() + " within " + std::to_string(timeout) + " s.";
            return messages_result(inbox, key, waited->messages, none);
        });
    };
    return tool;
}

}  // namespace

std::vector<Tool> qiv_tools() {
    return {send_message_tool(std::nullopt), schedule_pulse_tool(std::nullopt), list_pulses_tool(),
            cancel_pulse_tool(),             who_tool(std::nullopt),            status_tool(),
            peek_tool()};
}

std::vector<Tool> qiv_tools(Inbox& inbox, std::function<std::optional<std::string>()> unavailable) {
    const std::optional<std::string> own_id = inbox.own_id();
    return {read_messages_tool(inbox, unavailable),
            wait_for_messages_tool(inbox, unavailable),
            send_message_tool(own_id),
            schedule_pulse_tool(own_id),
            list_pulses_tool(),
            cancel_pulse_tool(),
            who_tool(own_id),
            status_tool(),
            peek_tool()};
}

}  // namespace qiv::mcp
