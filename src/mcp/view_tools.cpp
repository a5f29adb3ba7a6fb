/*
 * Builds the tools that show perches: the full status report, the messages waiting in one perch,
 * and a short line per perch. Each factory fills in a Tool and gives it a call lambda, which runs
 * its work through guarded, asks operator_view for the data and returns text together with
 * structured content. An unknown perch or an unusable home comes back as a tool_error result.
 * who_tool sends each perch through who_line for the text and who_json for the structure, so a
 * change to one usually needs the same change in the other.
 */
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "mcp/tool_arguments.h"
#include "mcp/tool_groups.h"
#include "operator/views.h"
#include "perch/home.h"

namespace qiv::mcp {
namespace {

// Joins id, listener, spool and next pulse into one line. An idle flat perch "a" that is the
// caller's own, with 2 messages and no pulse, gives "a (you): listening, idle, 2 waiting, no
// pulse".
std::string who_line(const operator_view::PerchStatus& perch, const std::optional<std::string>& own_id) {
    using operator_view::ListenerLiveness;
    std::string line = perch.id;
    if (perch.parent) line += " (under " + *perch.parent + ")";
    // A nested perch can share its id with a flat one, so an equal id alone is not enough: the
    // mark goes to the flat perch.
    if (own_id && perch.id == *own_id && !perch.parent) line += " (you)";
    line += ": ";
    switch (perch.listener) {
    // The idle flag comes from a file in the perch directory and says nothing about whether a
    // listener runs, so it is read only for a live one.
    case ListenerLiveness::alive: line += perch.idle ? "listening, idle" : "listening, busy"; break;
    case ListenerLiveness::dead: line += "listener died"; break;
    case ListenerLiveness::stopped:
    case ListenerLiveness::none: line += "not listening"; break;
    }
    switch (perch.spool.state) {
    case operator_view::SpoolSummary::State::locked: line += ", spool locked"; break;
    case operator_view::SpoolSummary::State::disk_full: line += ", spool unreadable (the disk is full)"; break;
    case operator_view::SpoolSummary::State::corrupt: line += ", spool corrupt"; break;
    case operator_view::SpoolSummary::State::unreadable: line += ", spool unreadable"; break;
    // Takes the ok and absent states, where the count can be shown; the states above replace the
    // count with the reason it is not known.
    default: line += ", " + std::to_string(perch.spool.waiting) + " waiting"; break;
    }
    if (perch.pulses.empty()) return line + ", no pulse";
    // Shows the first pulse as the next one, so it relies on the list coming soonest first.
    return line + ", next pulse " + perch.pulses.front().time + " \"" + perch.pulses.front().entry.message + "\"";
}

// The structured twin of who_line. Null means "not known" or "does not apply", which keeps an
// unreadable spool apart from one with 0 messages.
Json who_json(const operator_view::PerchStatus& perch) {
    using operator_view::ListenerLiveness;
    const bool alive = perch.listener == ListenerLiveness::alive;
    // An absent spool counts as readable: a perch without one reports its count, not null.
    const bool readable = perch.spool.state == operator_view::SpoolSummary::State::ok ||
                          perch.spool.state == operator_view::SpoolSummary::State::absent;
    Json next = nullptr;
    if (!perch.pulses.empty()) {
        next = Json{{"due", perch.pulses.front().time}, {"message", perch.pulses.front().entry.message}};
    }
    Json row = {{"id", perch.id}};
    // The key is left out for a flat perch instead of being null, which is why the output schema
    // does not list it as required.
    if (perch.parent) row["parent"] = *perch.parent;
    row["listener"] = operator_view::liveness_text(perch.listener);
    // Null without a live listener, even if the idle flag is set. Both arms are wrapped in Json
    // because a conditional expression needs one common type.
    row["agent"] = alive ? Json(perch.idle ? "idle" : "busy") : Json(nullptr);
    row["waiting"] = readable ? Json(perch.spool.waiting) : Json(nullptr);
    row["next_pulse"] = std::move(next);
    return row;
}

}  // namespace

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
    // The lambda keeps its own copy of the schema, since the local tool it was built from no
    // longer exists when a call arrives.
    tool.call = [schema = tool.input_schema](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            auto perch = optional_string(arguments, "perch");
            if (perch) {
                check_perch_id("perch", *perch);
                // Asked first because gathering an unknown id is no error: it would yield a report
                // with an empty perch list. The perch is thus gathered twice in one call.
                if (auto unknown = operator_view::unknown_perch(*perch)) return tool_error(*unknown);
            }
            auto gathered = perch ? operator_view::gather_status(*perch) : operator_view::gather_status();
            // Without a perch argument this is the first check of the home; with one,
            // unknown_perch has already looked.
            if (gathered.home_error) return tool_error(*gathered.home_error);
            Json report = operator_view::to_json(gathered);
            return ToolResult{json_text(report), report, false};
        });
    };
    return tool;
}

Tool peek_tool(const std::optional<std::string>& own_id) {
    Tool tool;
    tool.name = "peek";
    tool.title = "Peek at waiting messages";
    tool.description =
        "List the messages waiting undelivered in a perch's spool, oldest first, without delivering or removing "
        "them; the same data as `qiv peek --json`.";
    // own_id shapes the property, the required list and, in the call, perch_argument; the three
    // must get the same value or the schema would promise a default the call does not use.
    tool.input_schema = object_schema(Json{{"perch", perch_property(own_id)}}, required_with_perch(own_id));
    tool.read_only = true;
    tool.idempotent = true;
    tool.call = [schema = tool.input_schema, own_id](const Json& arguments) {
        return guarded(arguments, schema, [&] {
            std::string perch = perch_argument(arguments, own_id);
            if (auto unknown = operator_view::unknown_perch(perch)) return tool_error(*unknown);
            auto messages = operator_view::peek_messages(perch);
            // A known perch that has no spool file yet does not end here: peek_messages gives it
            // an empty list.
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

Tool who_tool(const std::optional<std::string>& own_id) {
    Tool tool;
    tool.name = "who";
    tool.title = "Who is around";
    tool.description =
        "One short line per perch on this machine: whether its listener runs, whether its agent is idle (can "
        "take a message now) or busy, how many messages wait for it, and its next pulse.";
    tool.input_schema = object_schema(Json::object(), Json::array());
    // Describes the rows who_json builds; a key added, dropped or made nullable there has to
    // change here too.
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
            if (report.home_error) return tool_error(*report.home_error);
            // One pass fills both forms, so the rows and the text lines have the same perches in
            // the same order.
            Json rows = Json::array();
            std::string text;
            for (const auto& perch : report.perches) {
                rows.push_back(who_json(perch));
                text += (text.empty() ? "" : "\n") + who_line(perch, own_id);
            }
            // who_line returns at least the id's punctuation and state, so an empty text means
            // that the report had no perches.
            if (text.empty()) text = "No perches yet under " + display_path(report.home) + ".";
            return ToolResult{text, Json{{"perches", std::move(rows)}}, false};
        });
    };
    return tool;
}

}  // namespace qiv::mcp
