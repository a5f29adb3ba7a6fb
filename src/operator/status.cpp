// Gathering the status of every perch of a home, and whether a perch's listener runs.
#include "operator/views.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>
#include <utility>

#include "listener/stop_requests.h"
#include "operator/perch_listing.h"
#include "perch/claim.h"
#include "perch/home.h"
#include "perch/info_record.h"
#include "perch/naming.h"
#include "platform/platform.h"
#include "platform/timestamp.h"
#include "pulses/pulses.h"
#include "relay/relay_claim.h"
#include "store/outbox_view.h"
#include "store/registry_view.h"
#include "store/spool_view.h"
#include "perch/layout.h"

namespace qiv::operator_view {
namespace {

namespace fs = std::filesystem;

// A missing file gives nothing and leaves error untouched, so callers can tell "no record" from "a
// record that cannot be used", which sets it.
std::optional<Json> read_json_object(const fs::path& file, std::optional<std::string>* error = nullptr) {
    if (!path_exists(file)) return std::nullopt;
    auto text = read_file(file);
    if (!text) {
        if (error) *error = text.error();
        return std::nullopt;
    }
    // The false turns exceptions off: broken JSON yields a discarded value, tested on the next
    // line.
    auto document = Json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        if (error) *error = "not a JSON object";
        return std::nullopt;
    }
    return document;
}

// A member of another type is treated like a missing one, so an odd record costs that field and
// not the whole perch.
std::optional<std::string> string_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Fills what info.json tells. Without a usable record the fields keep their initial values, and
// describe may fill pid and started from the registry afterwards.
void read_record(PerchStatus& perch) {
    auto record = read_json_object(layout::info_json_in(perch.dir), &perch.record_error);
    if (!record) return;
    perch.state = string_member(*record, "state");
    perch.mode = string_member(*record, "mode");
    perch.started = string_member(*record, "started");
    perch.session_id = string_member(*record, "session_id");
    // A text in the pid's place ("BUSY") names no process.
    if (auto pid = record->find("pid"); pid != record->end()) {
        if (auto number = pid_number(*pid)) perch.pid = number;
    }
    if (auto history = record->find("project_history"); history != record->end() && history->is_array()) {
        perch.project_history = *history;
    }
}

std::vector<PendingPulse> pending_pulses_of(const fs::path& pulse_file) {
    std::vector<PendingPulse> pulses;
    int number = 0;
    for (auto& entry : pending_pulses(load_pulse_file(pulse_file).entries)) {
        // Made before the entry is moved into the pulse below, and numbers count from 1 in the
        // order pending_pulses returns.
        std::string time = pulse_time_text(entry.epoch);
        pulses.push_back(PendingPulse{++number, std::move(entry), std::move(time)});
    }
    return pulses;
}

std::string nested_kind(const std::string& id) {
    switch (perch_kind(id)) {
        case PerchKind::Worker: return "worker";
        case PerchKind::Psyche: return "psyche";
        default: return "nested";
    }
}

// Gathers one perch from its record, its registry row, the listener check, marker files, its spool
// and its pulse file. The record is read first, because its pid takes part in the listener check
// and its values win over the row's. Pulses and the stop request are looked up by id, so a flat
// and a nested perch with one id show the same ones.
PerchStatus describe(const fs::path& home, const fs::path& dir, const std::string& id,
                     const std::optional<std::string>& parent, const RegistryView& registry) {
    PerchStatus perch;
    perch.id = id;
    perch.parent = parent;
    perch.kind = parent ? nested_kind(id) : "flat";
    perch.dir = dir;
    read_record(perch);
    // A nested record may lack the history, so the flat record with the same id is tried before it
    // is left empty.
    if (parent && perch.project_history.empty()) {
        // The history update always writes the flat record of the id.
        if (auto flat = read_json_object(layout::info_json_in(layout::flat_perch(layout::qivery(home), id)))) {
            if (auto history = flat->find("project_history"); history != flat->end() && history->is_array()) {
                perch.project_history = *history;
            }
        }
    }
    // Tests that the file exists, not that it parsed: a perch with a broken record still counts as
    // stopped, not as one that never had a listener.
    const bool had_record = path_exists(layout::info_json_in(dir));
    auto registered = registry.rows.find(id);
    const RegistryRow* row = registered != registry.rows.end() ? &registered->second : nullptr;
    if (row) {
        perch.address = row->address;
        if (!perch.started) perch.started = row->started;
    }
    const std::optional<std::uint32_t> registered_pid = row ? row->pid : std::nullopt;
    // Both pids are handed over, since the record may hold no number while the registry has one.
    // The branches run from strongest evidence to weakest: running, then registered but gone, then
    // merely recorded. With none of these, listener keeps its initial value.
    if (listener_runs(home, id, {perch.pid, registered_pid})) {
        // The record names the listener; a busy one has "BUSY" there.
        if (!perch.pid) perch.pid = registered_pid;
        perch.listener = ListenerLiveness::alive;
    } else if (row) {
        // Registered, and its process is gone without having unregistered.
        if (!perch.pid) perch.pid = registered_pid;
        perch.listener = ListenerLiveness::dead;
    } else if (had_record) {
        perch.listener = ListenerLiveness::stopped;
    }
    if (perch.started) perch.started_epoch = parse_local_timestamp(*perch.started);
    perch.idle = path_exists(dir / ".idle-ready");
    perch.stop_requested = path_exists(stop_file_path(id, layout::qivery(home)));
    perch.spool = summarise_spool(dir);
    perch.pulses = pending_pulses_of(layout::pulse_file(home, id));
    return perch;
}

/// The outbox rows held back, named with the reasons the relay's status file gives.
std::vector<HeldOutboxRow> held_outbox_rows(const std::vector<HeldOutboxEntry>& entries,
                                            const std::optional<relay::RelayStatus>& status) {
    std::vector<HeldOutboxRow> held;
    for (const auto& entry : entries) {
        // The reason starts empty and stays so when the relay's status file is absent or does not
        // mention this row.
        HeldOutboxRow row{entry.row, entry.target, entry.created_at, {}};
        if (status) {
            for (const auto& known : status->held) {
                // Row number and creation time must both agree, so a reason noted for another
                // message under the same number is not shown here.
                if (known.row == row.row && known.created_at == row.created_at) row.reason = known.reason;
            }
        }
        held.push_back(std::move(row));
    }
    return held;
}

// Gives nothing when there is no status file and the outbox was read and is empty, that is, when
// there is nothing to tell about a relay. An outbox that cannot be read still produces a view, so
// its error is not lost.
std::optional<RelayView> describe_relay(const fs::path& home) {
    RelayView relay;
    relay.status = relay::read_relay_status(home);
    OutboxView outbox = view_outbox(home / "relay" / "outbox");
    relay.outbox = outbox.summary;
    relay.held = held_outbox_rows(outbox.held, relay.status);
    const bool outbox_read = relay.outbox.state == SpoolSummary::State::ok ||
                             relay.outbox.state == SpoolSummary::State::absent;
    if (!relay.status && relay.outbox.waiting == 0 && outbox_read) {
        return std::nullopt;
    }
    // Asked through its claim, never through the pid alone: the pid may be
    // another program's by now.
    relay.running = relay.status && relay.status->state != relay::ConnectionState::stopped &&
                    relay::relay_runs(home, relay.status->pid);
    return relay;
}

/// A flat and a nested perch may share an id, and with it the one claim: the
/// listener that holds it serves one of them, the one whose record names the
/// registered pid, else the one its id leads to. The others were left as they are.
void one_serving_perch_per_id(std::vector<PerchStatus>& perches, const RegistryView& registry) {
    // Walks runs of equal ids, which works because gather has sorted the perches by id; unsorted,
    // two perches with one id could land in separate runs and both stay alive.
    for (auto first = perches.begin(); first != perches.end();) {
        auto last = std::find_if(first, perches.end(), [&](const PerchStatus& p) { return p.id != first->id; });
        if (std::distance(first, last) > 1 && first->listener == ListenerLiveness::alive) {
            auto row = registry.rows.find(first->id);
            // last stands for "not found yet", so each later step runs only if the earlier ones
            // found no perch.
            auto serving = last;
            if (row != registry.rows.end() && row->second.pid) {
                const std::uint32_t registered_pid = *row->second.pid;
                // An empty pid compares unequal to any number, so a perch without one cannot
                // match.
                serving = std::find_if(first, last, [&](const PerchStatus& p) { return p.pid == registered_pid; });
            }
            if (serving == last) {
                const fs::path usual = perch_dir_of(first->id);
                serving = std::find_if(first, last, [&](const PerchStatus& p) { return p.dir == usual; });
            }
            // Neither pid nor directory decided it; the first is taken, so that the running
            // listener still shows on one perch.
            if (serving == last) serving = first;
            for (auto perch = first; perch != last; ++perch) {
                if (perch == serving) continue;
                perch->listener =
                    path_exists(layout::info_json_in(perch->dir)) ? ListenerLiveness::stopped : ListenerLiveness::none;
            }
        }
        first = last;
    }
}

// Lists flat directories, the nested ones inside them, and then ids known just from a pulse file
// or the registry. With only set, the walk is the same but other ids are skipped. An unusable home
// ends it early, while a registry error is noted and the listing goes on. Sorting comes before
// one_serving_perch_per_id, which needs equal ids side by side.
StatusReport gather(const std::optional<std::string>& only) {
    StatusReport report;
    report.home = home_path();
    report.home_error = home_problem(report.home);
    if (report.home_error) return report;
    const fs::path qivery = layout::qivery(report.home);
    RegistryView registry = read_registry(qivery);
    report.registry_error = registry.error;
    std::set<std::string> listed;
    for (const auto& id : subdirectories(qivery)) {
        const fs::path flat = qivery / path_from_utf8(id);
        // Noted even if the filter skips it, so the later pass over unlisted ids does not describe
        // a perch that has a directory again.
        listed.insert(id);
        if (!only || *only == id) report.perches.push_back(describe(report.home, flat, id, std::nullopt, registry));
        // Searched even when the flat id is not the wanted one, because the wanted perch may be
        // nested under it. A nested id equal to a flat one gets an entry of its own.
        for (const auto& nested : subdirectories(flat / "nested")) {
            listed.insert(nested);
            if (only && *only != nested) continue;
            report.perches.push_back(describe(report.home, flat / "nested" / path_from_utf8(nested), nested, id, registry));
        }
    }
    // A perch may have pending pulses, or a registered listener, before (or after)
    // it has a directory.
    std::vector<std::string> unlisted = pulse_file_ids(layout::pulses(report.home));
    for (const auto& [id, row] : registry.rows) unlisted.push_back(id);
    for (const auto& id : unlisted) {
        // The insert stands last, so an id is marked only after it passed the other tests. An id
        // with both a pulse file and a row comes up twice: the first insert succeeds, the second
        // does not, and one entry results.
        if ((only && *only != id) || !validate_perch_id(id) || !listed.insert(id).second) continue;
        // There may be no directory yet, so path and parent are worked out from the id.
        report.perches.push_back(describe(report.home, perch_dir_of(id), id, derived_parent(id), registry));
    }
    std::sort(report.perches.begin(), report.perches.end(), [](const PerchStatus& a, const PerchStatus& b) {
        // An empty parent sorts before a set one, so a flat perch precedes nested ones with the
        // same id.
        return std::tie(a.id, a.parent) < std::tie(b.id, b.parent);
    });
    one_serving_perch_per_id(report.perches, registry);
    // The relay belongs to the whole home, so a report on one perch leaves it out.
    if (!only) report.relay = describe_relay(report.home);
    return report;
}

/// A row outlives a listener that was killed: it counts while the perch's claim is held.
bool registered_listener_runs(const fs::path& home, const std::string& id, const RegistryRow& row) {
    // The second pid comes from the perch's own directory, in case the row's is missing or
    // differs.
    return listener_runs(home, id, {row.pid, read_listener_pid(perch_dir_of(id))});
}

}  // namespace

fs::path home_path() { return resolve_home_dir(); }

std::string no_perch_text(const std::string& id) { return "no perch " + id + " under " + display_path(home_path()); }

// Returns the text of the problem, or nothing when the id is known. Known means that gather found
// a directory, a pulse file or a registry row; a claim file alone is not enough.
std::optional<std::string> unknown_perch(const std::string& id) {
    auto report = gather(id);
    if (report.home_error) return report.home_error;
    if (!report.perches.empty()) return std::nullopt;
    return no_perch_text(id);
}

// The id alone decides the place, without a look at the disk, so the path may not exist.
fs::path perch_dir_of(const std::string& id) { return perch_path_in(layout::qivery(home_path()), id); }

SpoolSummary spool_summary_of(const fs::path& perch_dir) { return summarise_spool(perch_dir); }

StatusReport gather_status() { return gather(std::nullopt); }

StatusReport gather_status(const std::string& id) { return gather(id); }

std::expected<std::vector<PeekedMessage>, std::string> peek_messages(const std::string& id) {
    const fs::path file = perch_dir_of(id) / "spool.db";
    // No spool file means that nothing waits, which is an empty list and not an error.
    if (!path_exists(file)) return std::vector<PeekedMessage>{};
    auto rows = read_pending_rows(file);
    if (!rows) return std::unexpected(rows.error().message);
    std::vector<PeekedMessage> messages;
    for (auto& row : *rows) {
        // Sender and body are moved out, so the rows must not be used after this loop. A
        // held_until of 0 or less means the message is not held, and no time is given.
        messages.push_back(PeekedMessage{row.row, std::move(row.from), row.created_at,
                                         pulse_time_text(row.created_at), std::move(row.body), row.deferred,
                                         row.held_until > 0 ? std::optional(pulse_time_text(row.held_until))
                                                            : std::nullopt});
    }
    return messages;
}

// With a registry row, its pid and the recorded one are passed along with the claim question;
// without one, no pid is known.
bool live_listener(const std::string& id) {
    const fs::path home = home_path();
    RegistryView registry = read_registry(layout::qivery(home));
    auto row = registry.rows.find(id);
    if (row != registry.rows.end()) return registered_listener_runs(home, id, row->second);
    // Not registered (yet, or no more): only a claim can tell that one runs.
    return listener_runs(home, id, {});
}

// Looks for a row, not for a running listener: the row of a listener that was killed still counts.
bool registered(const std::string& id) {
    return read_registry(layout::qivery(home_path())).rows.contains(id);
}

// Fails on a registry error, unlike live_listener, because message_recipients picks from this list
// and a shortened one would silently miss perches. The set makes the result sorted and free of
// duplicates.
std::expected<std::vector<std::string>, std::string> live_listener_ids() {
    RegistryView registry = read_registry(layout::qivery(home_path()));
    if (registry.error) return std::unexpected(*registry.error);
    const fs::path home = home_path();
    std::set<std::string> ids;
    for (const auto& [id, row] : registry.rows) {
        if (validate_perch_id(id) && registered_listener_runs(home, id, row)) ids.insert(id);
    }
    // A listener still starting (or whose row has gone) holds its claim all the same.
    for (const auto& id : claimed_ids(home)) {
        // Ids with a row were decided above. A claim file that merely lies there proves nothing,
        // so each one is still checked.
        if (!registry.rows.contains(id) && listener_runs(home, id, {})) ids.insert(id);
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace qiv::operator_view
