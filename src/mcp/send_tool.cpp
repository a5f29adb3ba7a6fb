/*
 * Builds the tool that sends a text message to one perch or a copy to each of several, and words
 * the outcome as text and JSON. The handler checks its arguments first, then splits: several
 * recipients are resolved to a list and served one after the other with one result entry each,
 * while a single target gets a flat result and may be followed by a wait for its answer. For that
 * wait a mark is taken in the asker's spool before the message goes out, and the search for the
 * answer starts from it. Delivery ends in a route, which decides between success and error, and a
 * reason, which explains a direct or spooled message.
 */
#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "mcp/tool_arguments.h"
#include "mcp/tool_groups.h"
#include "operator/views.h"
#include "mcp/tools.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "pulses/pulse_series.h"
#include "pulses/pulses.h"
#include "wire/reply_wait.h"
#include "wire/send_policy.h"

namespace qiv::mcp {
namespace {

// These strings are part of the tool's result and are repeated in the "outcome" enum of the output
// schema, so both places must change together.
std::string outcome_name(SendReason reason) {
    switch (reason) {
    case SendReason::shown: return "shown";
    case SendReason::held: return "held";
    case SendReason::no_listener: return "no_listener";
    case SendReason::no_answer: return "no_answer";
    case SendReason::not_taken: return "not_taken";
    case SendReason::too_large: return "too_large";
    case SendReason::port_held_by_another_user: return "port_held_by_another_user";
    case SendReason::throttled: return "throttled";
    }
    // Reached only by a value outside the listed enumerators; the function still has to return a
    // name the schema knows.
    return "no_listener";
}

/// The facts of a throttled message, for the structured result.
Json throttle_json(const Throttle& throttle) {
    // The three keys are the ones the output schema requires inside "throttle".
    return Json{{"sent", throttle.counted},
                {"minutes", throttle.minutes},
                {"released_from", pulse_time_text(throttle.release_at)}};
}

/// A result's members for a message that went direct or into the spool.
Json outcome_json(const std::string& target, const SendOutcome& outcome) {
    Json result{{"target", target},
                {"delivery", outcome.route == SendRoute::direct ? "direct" : "spooled"},
                {"outcome", outcome_name(outcome.reason)}};
    // The throttle member is added for this reason alone; for other reasons the result has no such
    // member.
    if (outcome.reason == SendReason::throttled) result["throttle"] = throttle_json(outcome.throttle);
    return result;
}

std::string send_outcome_text(const std::string& target, const std::string& from, const SendOutcome& outcome) {
    // Shared ending for the cases where a listener or its port was there but did not take the
    // message. It starts with a semicolon because it continues a sentence.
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
        // For this reason the error field explains who holds the port; the message itself was
        // still stored, so the text is not worded as a failure.
        return "The port registered for " + target + " is held by another user (" + outcome.error +
               "); nothing was sent to it" + stored;
    case SendReason::too_large:
        // Gives the size next to the limit, so the sender can see how far to shorten the text for
        // direct delivery.
        return "The message is " + std::to_string(outcome.frame_bytes) +
               " bytes, more than one message over the wire may carry (" + std::to_string(kMaxFrameBytes) +
               "); it is stored whole in the spool of " + target + " and its listener prints it from there.";
    case SendReason::throttled:
        return "Throttled: " + operator_view::throttle_facts(from, target, outcome.throttle) +
               ". The message is held in its spool, not shown to its agent until then (or until a person "
               "releases it).";
    }
    // Fallback for a reason outside the listed ones; it claims only that the message was stored.
    return "Stored in the spool of " + target + ".";
}

/// The settings file could not be used: the person reads the server's stderr.
void warn_about_settings(const SendOutcome& outcome) {
    // Goes to stderr and not into the result, so the calling agent does not see it and the send
    // does not count as failed.
    if (!outcome.warning.empty()) write_stderr_line("qiv: warning: " + outcome.warning);
}

// The two id forms have different rules: MACHINE:PERCH must parse as a remote id, anything else
// must pass the check for local ids. The parsed value is dropped, as only its validity matters
// here. The key names the argument in the error.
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
    // A repeated id keeps its first position. The linear search is enough for hand-written
    // recipient lists.
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
}

/// "to": one perch id or a list of them; each once, in the order given.
std::vector<std::string> recipients(const Json& to) {
    std::vector<std::string> ids;
    // A single value is wrapped so that both forms run through one loop. This also catches wrong
    // types: a number or an object becomes a one-item list and fails the string check below.
    const Json list = to.is_array() ? to : Json::array({to});
    for (const Json& item : list) {
        if (!item.is_string()) throw BadArgument{"\"to\" must be a perch id or a list of perch ids"};
        const std::string id = item.get<std::string>();
        // Every id is checked before anything is sent, so one bad id stops the whole call instead
        // of leaving some copies delivered. A list of ann, bob, ann ends up as ann, bob.
        check_target_id("to", id);
        add_once(ids, id);
    }
    // Each item either adds an id, repeats one or throws, so only an empty array gets here.
    if (ids.empty()) throw BadArgument{"\"to\" names no perch"};
    return ids;
}

/// Who a call for several perches reaches, as `qiv send --to/--all/--under` picks
/// them: the "to" ids in their order, then every perch whose listener runs ("all")
/// or each perch nested under "under", the sender left out of those two (it wrote
/// the message); each once.
struct Addressees {
    // Empty when the call gave no "to". The ids have passed check_target_id and hold no
    // duplicates.
    std::vector<std::string> to;
    // Never set together with under; the handler refuses that pair before the recipients are
    // looked up.
    bool all = false;
    std::optional<std::string> under;
    // Stays empty when the sender is unknown, in which case there is nobody to leave out.
    std::optional<std::string> from;
};

/// The perches, or the registry's error text when it cannot be read. Throws when
/// "all" or "under" picks nobody: a call that reaches no one it asked for is a mistake.
std::expected<std::vector<std::string>, std::string> chosen_perches(const Addressees& to) {
    auto found = operator_view::message_recipients(to.to, to.all, to.under, to.from);
    if (!found) return std::unexpected(found.error());
    // Counts only what "all" or "under" picked, so explicit ids do not hide an empty selection:
    // "to" ann plus "all" with no listener running throws, and ann gets nothing either.
    if ((to.all || to.under) && found->picked == 0) {
        const std::string key = to.all ? "\"all\"" : "\"under\"";
        // Tells the caller that the selection did match, but only the sender itself. The
        // dereference relies on a sender being left out only when one was given.
        if (found->sender_left_out) throw BadArgument{key + " selects no perch but the sender, " + *to.from};
        if (to.all) throw BadArgument{key + " selects no perch: no listener is running"};
        throw BadArgument{key + " selects no perch: " + *to.under + " has no nested perches"};
    }
    // The list is a member of a local object and would be copied by a plain return; the move hands
    // it over.
    return std::move(found->ids);
}

/// A copy to each perch; one line and one result per perch, and an error result
/// when any of them did not get it.
ToolResult send_to_each(const std::vector<std::string>& targets, const std::string& from, const std::string& body,
                        bool urgent) {
    std::string text;
    Json results = Json::array();
    std::vector<std::string> failed;
    // Targets are served in order, and a failure does not stop the loop: later perches still get
    // their copy.
    for (const auto& target : targets) {
        SendOutcome outcome = deliver_message(target, from, body, SenderScope::local, urgent);
        warn_about_settings(outcome);
        // Inside this switch, continue goes on to the next target, while break only leaves the
        // switch and drops into the failure lines below it. A new route that counts as success
        // must therefore end in continue.
        switch (outcome.route) {
        case SendRoute::direct:
        case SendRoute::spooled:
            text += send_outcome_text(target, from, outcome) + "\n";
            results.push_back(outcome_json(target, outcome));
            continue;
        case SendRoute::outbox:
            text += "Stored in this machine's relay outbox; the relay carries it to " + target + ".\n";
            // The outbox counts as success although the message has not left the machine yet. This
            // route has no send reason, so its outcome name is written out here.
            results.push_back(Json{{"target", target}, {"delivery", "outbox"}, {"outcome", "relay_outbox"}});
            continue;
        case SendRoute::refused:
        case SendRoute::lost: break;
        }
        // Reached for refused and lost routes; the entry carries "error" instead of "outcome".
        text += "Not sent to " + target + ": " + outcome.error + "\n";
        results.push_back(Json{{"target", target}, {"delivery", "not_sent"}, {"error", outcome.error}});
        failed.push_back(target);
    }
    // The summary repeats the failures at the end, where they stand out in a long list. With three
    // targets and only bob failing: "1 of 3 perches did not get the message: bob."
    if (!failed.empty()) {
        text += std::to_string(failed.size()) + " of " + std::to_string(targets.size()) +
                " perches did not get the message: ";
        for (std::size_t i = 0; i < failed.size(); ++i) text += (i > 0 ? ", " : "") + failed[i];
        text += ".\n";
    }
    // Removes the final newline. This needs at least one target, since pop_back on an empty string
    // is undefined; recipients refuses an empty "to", and chosen_perches throws when a selection
    // picks nobody.
    text.pop_back();
    // One failure marks the whole call as an error, yet all entries are returned, so the caller
    // can resend to the failed perches alone.
    return ToolResult{std::move(text), Json{{"results", std::move(results)}}, !failed.empty()};
}

/// After a message that went: waits for the first message from `target` to
/// `from` after `mark`, and adds it to the result (or says that none came).
ToolResult with_reply(ToolResult sent, const ReplyMark& mark, const std::string& target, std::int64_t seconds,
                      const CallContext& context) {
    // The clock starts after delivery, so time spent sending does not shorten the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The reply has two layers: the outer one fails when the spool cannot be read, the inner one
    // is empty when no answer came. Both must be tested before the body is used.
    auto reply = wait_for_reply(mark, target, deadline, context.stop);
    if (!reply) {
        sent.text += " Cannot read the spool of " + mark.asker + " while waiting for the answer: " + reply.error();
        // The message did go out. Its delivery text and JSON stay in the result, so the caller can
        // tell this from a failed send and need not send again.
        sent.is_error = true;
        return sent;
    }
    if (!*reply) {
        sent.text += " No answer from " + target + " within " + std::to_string(seconds) + " s.";
        // An explicit null separates "asked, but nothing came" from a call that did not wait,
        // which has no "reply" member. The result is not an error.
        sent.structured["reply"] = nullptr;
        sent.structured["timed_out"] = true;
        return sent;
    }
    // The answer goes into the text as well as the JSON, so clients that show only text get it
    // too.
    sent.text += "\nAnswer from " + target + ":\n" + (*reply)->body;
    sent.structured["reply"] =
        Json{{"from", (*reply)->from}, {"time", pulse_time_text((*reply)->created_at)}, {"text", (*reply)->body}};
    sent.structured["timed_out"] = false;
    return sent;
}

}  // namespace

/// `own_id`: the perch a session speaks for (qiv mcp --as), the default `from`.
Tool send_message_tool(const std::optional<std::string>& own_id) {
    // The closures built here outlive this function, so they copy own_id and the schema instead of
    // holding references.
    Tool tool;
    tool.name = "send_message";
    tool.title = "Send a message";
    tool.description =
        "Send a text message to another agent's perch (target), or a copy to each of several: those named in to, "
        "every perch whose listener runs (all), or the perches nested under a parent (under). Each is handed to "
        "the perch's listener at once when one is running, otherwise kept in the perch's spool until its listener "
        "starts. The result says which, for each perch: shown to the agent, held while the agent is busy, or "
        "queued and why; it is an error when any perch did not get the message. urgent: shown even to a busy "
        "agent at once. wait_reply_seconds: ask and wait; the first message from target to from after this one "
        "comes back in the result as reply (null, with timed_out, when none came in time).";
    // Only "body" is required by the schema. Which of target, to, all and under may be combined
    // depends on the others, so the handler checks that itself.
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
                                               "send without one")},
             {"urgent",
              {{"type", "boolean"},
               {"description", "Show it to the agent at once even while it is busy, its event line marked "
                               "priority=\"urgent\" (not for MACHINE:PERCH)"}}},
             {"wait_reply_seconds",
              {{"type", "integer"},
               {"minimum", 0},
               {"maximum", kMaxWaitSecs},
               {"description", "With target and from: after sending, wait up to this many seconds (at most " +
                                   std::to_string(kMaxWaitSecs) +
                                   ") for the first message from target to from and return it as reply. Your "
                                   "listener or inbox still gets it as usual. Keep it below your host's tool-call "
                                   "time-out"}}}},
        Json::array({"body"}));
    // No member is required because the result has two shapes: a single target fills the top-level
    // members, while a call for several perches returns only "results".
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
                 "throttled", "relay_outbox"}},
               {"description",
                "shown: printed to the agent at once; held: the agent is busy, shown when it is idle again "
                "(within 5 minutes); throttled: over the sender's budget for this perch, held in its spool until "
                "throttle.released_from; relay_outbox: waiting for the relay; otherwise why it waits in the spool"}}},
             {"throttle",
              object_schema(Json{{"sent", {{"type", "integer"}}},
                                 {"minutes", {{"type", "integer"}}},
                                 {"released_from", {{"type", "string"}}}},
                            Json::array({"sent", "minutes", "released_from"}))},
             {"reply",
              {{"type", {"object", "null"}},
               {"description", "With wait_reply_seconds: the answer, or null when none came in time"},
               {"properties",
                {{"from", {{"type", "string"}}},
                 {"time", {{"type", "string"}, {"description", "when it was sent (ISO 8601)"}}},
                 {"text", {{"type", "string"}}}}}}},
             {"timed_out",
              {{"type", "boolean"}, {"description", "With wait_reply_seconds: true when no answer came in time"}}},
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
    // Only a call that waits for an answer runs apart: ordinary sends keep their order.
    tool.runs_long_when = [](const Json& arguments) {
        // Null counts as absent. A value of 0 still counts as waiting, since the handler looks for
        // an answer whenever a number is given.
        return arguments.contains("wait_reply_seconds") && !arguments["wait_reply_seconds"].is_null();
    };
    tool.call_with_context = [schema = tool.input_schema, own_id](const Json& arguments, const CallContext& context) {
        return guarded(arguments, schema, [&] {
            // "target" names one perch; "to", "all" and "under" several, each answered on its own.
            const std::optional<std::string> named = optional_string(arguments, "target");
            Addressees several;
            const bool to_given = arguments.contains("to") && !arguments["to"].is_null();
            // Parsed only when given, so the "names no perch" error is kept for an empty list and
            // does not hit calls that use target, all or under.
            if (to_given) several.to = recipients(arguments["to"]);
            several.all = optional_flag(arguments, "all");
            several.under = optional_string(arguments, "under");
            // Chooses between the two result shapes. A "to" with a single id still counts as
            // several and is answered with "results".
            const bool to_many = to_given || several.all || several.under;
            if (named && to_many) throw BadArgument{"give \"target\", or \"to\", \"all\" or \"under\", not both"};
            if (!named && !to_many) {
                throw BadArgument{"\"target\" is required, or \"to\", \"all\" or \"under\" for several perches"};
            }
            if (several.all && several.under) throw BadArgument{"\"all\" and \"under\" cannot be combined"};
            if (several.under) check_perch_id("under", *several.under);
            // Empty for a call to several perches, which returns before the target is used.
            const std::string target = named.value_or("");
            const std::string body = required_string(arguments, "body");
            several.from = optional_string(arguments, "from");
            // An explicit "from" wins over the session's own perch.
            if (!several.from && own_id) several.from = own_id;
            // The plain string is empty when no sender is known. Checks that depend on a sender
            // being given test the optional, not this copy.
            const std::string from = several.from.value_or("");
            if (!to_many) check_target_id("target", target);
            check_not_empty("body", body);
            // Also covers the default taken from own_id, because it runs after that was filled in.
            if (several.from) check_perch_id("from", from);
            const bool urgent = optional_flag(arguments, "urgent");
            // Applies to a single target only. In a call for several perches the flag is passed to
            // deliver_message for remote ids too, and each perch reports its own outcome.
            if (urgent && !to_many && is_remote_id(target)) {
                throw BadArgument{"\"urgent\" cannot go to another machine: the relay carries ordinary messages only"};
            }
            const auto wait_secs = optional_integer(arguments, "wait_reply_seconds");
            if (wait_secs) {
                // The upper bound keeps the later deadline within kMaxWaitSecs of the send.
                if (*wait_secs < 0 || *wait_secs > kMaxWaitSecs) {
                    throw BadArgument{"\"wait_reply_seconds\" must be between 0 and " + std::to_string(kMaxWaitSecs)};
                }
                // Refused before anything is sent, so no copies go out for a question whose
                // answers would not be collected.
                if (to_many) throw BadArgument{"\"wait_reply_seconds\" waits for one perch's answer: give \"target\""};
                // The answer is addressed to the sender, so without one there is no spool to look
                // in.
                if (!several.from) {
                    throw BadArgument{"\"wait_reply_seconds\" needs \"from\": the answer is looked for in its spool"};
                }
            }
            if (to_many) {
                // May still throw for an empty selection; this happens before the first delivery,
                // so nothing has been sent in that case.
                auto targets = chosen_perches(several);
                if (!targets) {
                    return tool_error("The message was not sent: cannot read the registry of listeners: " +
                                      targets.error());
                }
                return send_to_each(*targets, from, body, urgent);
            }
            // Read before sending: an answer quicker than this call must still count.
            std::optional<ReplyMark> mark;
            // The mark doubles as the flag for waiting: it is set exactly when a wait was asked
            // for and the spool could be read. If reading fails, the call stops before sending.
            if (wait_secs) {
                auto marked = mark_before_asking(from);
                if (!marked) {
                    return tool_error("The message was not sent: cannot read the spool of " + from +
                                      " to wait for the answer: " + marked.error());
                }
                mark = std::move(*marked);
            }
            // Asked before sending: the spool write creates the perch directory.
            const bool unknown = !is_remote_id(target) && operator_view::never_seen(target);
            SendOutcome outcome = deliver_message(target, from, body, SenderScope::local, urgent);
            warn_about_settings(outcome);
            // Passes a delivered result through the wait when one was asked for and returns it
            // unchanged otherwise. Capturing by reference is fine because it is used only within
            // this call.
            auto answered = [&](ToolResult sent) {
                return mark ? with_reply(std::move(sent), *mark, target, *wait_secs, context) : sent;
            };
            // Only the routes that accepted the message go through answered; refused and lost
            // return at once, as no answer can follow a message that did not go.
            switch (outcome.route) {
            case SendRoute::direct:
            case SendRoute::spooled:
                return answered(ToolResult{send_outcome_text(target, from, outcome) +
                                      (outcome.route == SendRoute::spooled && unknown
                                           ? " Note: no perch '" + target +
                                                 "' exists yet; the message waits until a listener starts for it."
                                           : ""),
                                  outcome_json(target, outcome), false});
            case SendRoute::outbox:
                return answered(ToolResult{"Stored in this machine's relay outbox; the relay carries it to " + target + ".",
                                  Json{{"target", target}, {"delivery", "outbox"}, {"outcome", "relay_outbox"}},
                                  false});
            // Delivery found the target unacceptable after the earlier checks had passed, so the
            // text blames the argument and not the transport.
            case SendRoute::refused: return tool_error("Invalid arguments: \"target\": " + outcome.error);
            case SendRoute::lost: break;
            }
            return tool_error("The message was not sent: no listener of " + target +
                              " could be reached and its spool could not be written: " + outcome.error);
        });
    };
    // Callers without a request (no wait to cancel) call it as any other tool.
    tool.call = [with_context = tool.call_with_context](const Json& arguments) {
        return with_context(arguments, CallContext{});
    };
    return tool;
}

}  // namespace qiv::mcp
