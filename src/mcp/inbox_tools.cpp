/*
 * Builds the two tools through which an agent takes messages out of its Inbox, one returning at
 * once and one blocking until a deadline. Both handlers derive a key from the request id, pass it
 * to the inbox when they fetch, and turn the rows into readable text plus matching JSON. The same
 * key travels into the result's after_write hook, which reports back to the inbox whether the
 * answer was written. Every path that has called take or wait must therefore end in a result
 * carrying that hook. Both tools keep a reference to the inbox, so it must outlive them and their
 * results.
 */
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/inbox.h"
#include "mcp/tool_arguments.h"
#include "mcp/tool_groups.h"
#include "mcp/tools.h"
#include "pulses/pulses.h"

namespace qiv::mcp {
namespace {

/// The answer a request's handed-out rows are tied to.
std::string request_key(const CallContext& context) {
    // Dumping the id as JSON keeps its type in the key: the number 7 gives 7, the string "7" gives
    // the same digit in quotes, so the two never share rows. The replace handler substitutes
    // invalid UTF-8, where the default one would throw.
    return context.request_id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string message_text(const InboxMessage& message) {
    const std::string time = pulse_time_text(message.time);
    // The placeholder exists only in the text; message_json passes the empty sender on unchanged.
    const std::string sender = message.from.empty() ? "(no sender)" : message.from;
    std::string head;
    if (message.kind == "pulse") {
        head = "Pulse due " + message.due + " (fired " + time + "):";
    } else if (message.kind == "event") {
        head = "Event from " + sender + ", " + time + ":";
    } else {
        // Any kind other than "pulse" and "event" is worded as an ordinary message.
        head = "From " + sender + ", sent " + time + ":";
    }
    return head + "\n" + message.text;
}

Json message_json(const InboxMessage& message) {
    Json json = {{"from", message.from}, {"kind", message.kind}, {"time", pulse_time_text(message.time)},
                 {"text", message.text}};
    // Added for pulses alone, which is why messages_schema leaves "due" out of the required
    // members.
    if (message.kind == "pulse") json["due"] = message.due;
    return json;
}

// Describes what message_json and messages_result build; a member added or renamed there has to
// change here too.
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
        // Each block starts with a blank line, so the heading can be put in front afterwards. Two
        // messages for perch ann read "2 messages for ann, oldest first:", then each block after
        // an empty line.
        text += "\n\n" + message_text(message);
    }
    const std::string& id = inbox.own_id();
    if (messages.empty()) {
        // Only the text changes for an empty result; the structured part still has "messages", as
        // an empty array.
        text = none;
    } else {
        text = std::to_string(messages.size()) + (messages.size() == 1 ? " message" : " messages") + " for " + id +
               (messages.size() > 1 ? ", oldest first:" : ":") + text;
    }
    ToolResult result{text, Json{{"perch", id}, {"messages", std::move(list)}}, false, {}};
    // The hook runs after the handler has returned, so the key is captured by copy. The inbox is
    // captured by reference.
    result.after_write = [&inbox, key](bool written) { inbox.settle(key, written); };
    return result;
}

// For failures after the inbox was called with this key: the key is settled just as on success.
// Errors found before that call use plain tool_error, since nothing is tied to the key yet.
ToolResult settled_error(Inbox& inbox, const std::string& key, std::string message) {
    ToolResult result = tool_error(std::move(message));
    result.after_write = [&inbox, key](bool written) { inbox.settle(key, written); };
    return result;
}

}  // namespace

Tool read_messages_tool(Inbox& inbox, InboxUnavailable unavailable) {
    Tool tool;
    tool.name = "read_messages";
    tool.title = "Read your messages";
    tool.description =
        "Take every message and fired pulse that has arrived for you, oldest first, each with its sender, kind, "
        "time and text. What it returns counts as delivered: it is not returned again. Returns at once.";
    tool.input_schema = object_schema(Json::object(), Json::array());
    tool.output_schema = messages_schema();
    // The schema is copied into the closure because the local Tool is gone by the time a call
    // arrives.
    tool.call_with_context = [schema = tool.input_schema, &inbox, unavailable](const Json& arguments,
                                                                                const CallContext& context) {
        return guarded(arguments, schema, [&] {
            // An empty callback means there is no availability check. A set one is asked on every
            // call, before the inbox is touched, so a refusal takes no rows.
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
    // A call hands messages out and settles them, so it changes what later calls return.
    tool.read_only = false;
    // A call may block for up to kMaxWaitSecs.
    tool.runs_long = true;
    tool.call_with_context = [schema = tool.input_schema, &inbox, unavailable](const Json& arguments,
                                                                                const CallContext& context) {
        return guarded(arguments, schema, [&] {
            auto timeout = optional_integer(arguments, "timeout_seconds").value_or(kDefaultWaitSecs);
            // Checked before the deadline is computed, so the seconds added to the clock are
            // bounded. Zero is allowed and puts the deadline at the current moment.
            if (timeout < 0 || timeout > kMaxWaitSecs) {
                throw BadArgument{"\"timeout_seconds\" must be between 0 and " + std::to_string(kMaxWaitSecs)};
            }
            auto from = optional_string(arguments, "from");
            if (from) check_perch_id("from", *from);
            if (auto why = unavailable ? unavailable() : std::nullopt) return tool_error(*why);
            const std::string key = request_key(context);
            // The steady clock keeps the wait's length right when the system time is changed
            // meanwhile.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
            auto waited = inbox.wait(key, from, deadline, context.stop);
            if (!waited) return settled_error(inbox, key, "Cannot read the inbox of " + inbox.own_id() + ": " + waited.error());
            // A closed inbox is an error, because waiting again would not help. Running out of
            // time is not: it goes on to messages_result with an empty list.
            if (waited->end == Inbox::Waited::End::closed) {
                return settled_error(inbox, key, "No more messages here: " + inbox.closed_reason().value_or("the inbox is closed") +
                                                     "; this qiv mcp session ends.");
            }
            // Shown only when no message came. With from "bob", own id "ann" and 30 seconds it
            // reads "Nothing from bob arrived for ann within 30 s."
            const std::string none = "Nothing " + (from ? "from " + *from + " " : std::string()) + "arrived for " +
                                     inbox.own_id() + " within " + std::to_string(timeout) + " s.";
            return messages_result(inbox, key, waited->messages, none);
        });
    };
    return tool;
}

}  // namespace qiv::mcp
