// The JSON forms of the operator's views, as scripts and --json get them.
#include "operator/views.h"

#include <utility>

#include "perch/home.h"
#include "platform/timestamp.h"
#include "pulses/pulses.h"

namespace qiv::operator_view {
namespace {

// An absent value becomes an explicit null, so the key is in the object whether or not there is
// something to tell.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

/// A time the relay wrote, in ISO 8601 with this machine's offset; null when none.
Json written_time_json(const std::string& text) {
    if (text.empty()) return nullptr;
    if (auto epoch = parse_written_time(text)) return iso_local_time(*epoch);
    // Text that does not parse as a time is handed on as it stands, so a reader of this field may
    // meet a string that is not ISO 8601.
    return text;
}

}  // namespace

// The value none leaves the switch by its break and shares the last return, which also catches a
// number outside the enumeration.
std::string liveness_text(ListenerLiveness liveness) {
    switch (liveness) {
        case ListenerLiveness::alive: return "alive";
        case ListenerLiveness::stopped: return "stopped";
        case ListenerLiveness::dead: return "dead";
        case ListenerLiveness::none: break;
    }
    return "none";
}

std::string spool_state_text(SpoolSummary::State state) {
    switch (state) {
        case SpoolSummary::State::ok: return "ok";
        case SpoolSummary::State::locked: return "locked";
        case SpoolSummary::State::disk_full: return "disk_full";
        // Scripts tell a damaged file from an unreadable one by "error".
        case SpoolSummary::State::corrupt:
        case SpoolSummary::State::unreadable: return "unreadable";
        case SpoolSummary::State::absent: break;
    }
    return "absent";
}

// A pulse that does not repeat gives null instead of an object. For one that does, "until" and
// "left" are always present, and null where the series sets no such value.
Json repeat_json(const PulseEntry& entry) {
    if (!entry.repeat) return nullptr;
    auto optional = [](const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); };
    return Json{{"every", entry.repeat->every_secs},
                {"until", optional(entry.repeat->until)},
                {"left", optional(firings_left(entry))},
                {"text", series_text(entry)}};
}

// The parsed epoch is preferred, so that the time reads like the pulse times. When it could not be
// parsed the recorded text is shown unchanged, and with neither the result is empty.
std::optional<std::string> started_text(const PerchStatus& perch) {
    if (perch.started_epoch) return pulse_time_text(*perch.started_epoch);
    return perch.started;
}

Json to_json(const PerchStatus& perch) {
    Json pulses = Json::array();
    for (const auto& pulse : perch.pulses) {
        pulses.push_back(Json{{"number", pulse.number}, {"epoch", pulse.entry.epoch}, {"time", pulse.time},
                              {"message", pulse.entry.message}, {"repeat", repeat_json(pulse.entry)}});
    }
    Json pid = perch.pid ? Json(*perch.pid) : Json(nullptr);
    Json spool{{"state", spool_state_text(perch.spool.state)},
               {"waiting", perch.spool.waiting},
               {"deferred", perch.spool.deferred}};
    // The key "error" appears only when there is a message, so scripts must test for the key and
    // not for null. "throttled", by contrast, is always there, as an empty array when no sender is
    // held.
    if (!perch.spool.error.empty()) spool["error"] = perch.spool.error;
    Json throttled = Json::array();
    for (const auto& pair : perch.spool.throttled) {
        throttled.push_back(Json{{"from", pair.from},
                                 {"held", pair.held},
                                 {"release_epoch", pair.release_at},
                                 {"released_from", pulse_time_text(pair.release_at)}});
    }
    spool["throttled"] = std::move(throttled);
    // "idle" is a boolean only while the listener is alive. For a stopped, dead or missing one it
    // is null, even when the perch's idle flag is set, because a marker left behind says nothing
    // about a process that is gone.
    return Json{{"id", perch.id},
                {"kind", perch.kind},
                {"parent", optional_json(perch.parent)},
                {"dir", display_path(perch.dir)},
                {"state", optional_json(perch.state)},
                {"mode", optional_json(perch.mode)},
                {"started", optional_json(started_text(perch))},
                {"session_id", optional_json(perch.session_id)},
                {"pid", pid},
                {"listener", liveness_text(perch.listener)},
                {"address", optional_json(perch.address)},
                {"idle", perch.listener == ListenerLiveness::alive ? Json(perch.idle) : Json(nullptr)},
                {"stop_requested", perch.stop_requested},
                {"record_error", optional_json(perch.record_error)},
                {"spool", spool},
                {"pulses", pulses},
                {"project_history", perch.project_history}};
}

// What is known without the relay's status, namely "running" and "outbox", is always given. The
// rest is copied from the status when there is one.
Json to_json(const RelayView& relay) {
    Json outbox{{"state", spool_state_text(relay.outbox.state)}, {"waiting", relay.outbox.waiting}};
    if (!relay.outbox.error.empty()) outbox["error"] = relay.outbox.error;
    Json held = Json::array();
    for (const auto& row : relay.held) {
        held.push_back(Json{{"row", row.row},
                            {"target", row.target},
                            {"created_at", row.created_at},
                            {"reason", optional_json(row.reason)}});
    }
    outbox["held_back"] = std::move(held);
    Json json{{"running", relay.running}, {"outbox", outbox}};
    // Without a status the keys from "machine" to "last_error_at" are missing altogether, not
    // null.
    if (relay.status) {
        const auto& status = *relay.status;
        json["machine"] = status.machine;
        json["server"] = status.server;
        json["pid"] = status.pid;
        // The status holds the last state that was written, which can outlive the process. When
        // the relay does not run, "stopped" therefore replaces whatever the status says.
        json["state"] = relay.running ? relay::connection_state_text(status.state) : "stopped";
        json["since"] = written_time_json(status.since);
        json["published"] = status.published;
        json["delivered"] = status.delivered;
        json["last_error"] = status.last_error.empty() ? Json(nullptr) : Json(status.last_error);
        json["last_error_at"] = written_time_json(status.last_error_at);
    }
    return json;
}

// Each perch goes through the overload above, in the order the report has them. "registry_error"
// is null when there is none, while "relay" is left out entirely when the report holds no relay
// view.
Json to_json(const StatusReport& report) {
    Json perches = Json::array();
    for (const auto& perch : report.perches) perches.push_back(to_json(perch));
    Json json{{"home", display_path(report.home)},
              {"registry_error", optional_json(report.registry_error)},
              {"perches", perches}};
    if (report.relay) json["relay"] = to_json(*report.relay);
    return json;
}

// Keeps the order of the list; an empty list gives [] and not null. "throttled_until" is null for
// a message without such a time.
Json to_json(const std::vector<PeekedMessage>& messages) {
    Json out = Json::array();
    for (const auto& message : messages) {
        out.push_back(Json{{"row", message.row},
                           {"from", message.from},
                           {"created_at", message.created_at},
                           {"time", message.time},
                           {"body", message.body},
                           {"deferred", message.deferred},
                           {"throttled_until", optional_json(message.throttled_until)}});
    }
    return out;
}

}  // namespace qiv::operator_view
