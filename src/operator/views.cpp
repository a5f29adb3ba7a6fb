/*
 * Gathers what the home directory says about perches, their listeners, spools and pulses, and
 * about the relay, and turns it into reports, JSON and lists of recipients. gather() reads the
 * registry once, describes every wanted perch against that one reading, sorts the result by id and
 * then settles which perch a shared listener serves; that last step relies on the sorting. Spools
 * and the registry are read through read_database() with SELECT statements alone. A missing file
 * counts as empty, while a failed read is kept as an error text beside whatever else could be
 * found.
 */
#include "operator/views.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "listener/stop_requests.h"
#include "operator/read_only_db.h"
#include "perch/claim.h"
#include "perch/home.h"
#include "perch/info_record.h"
#include "perch/naming.h"
#include "platform/platform.h"
#include "platform/timestamp.h"
#include "pulses/pulses.h"
#include "store/sqlite.h"

namespace qiv::operator_view {
namespace {

namespace fs = std::filesystem;

// One row of the registry's agents table. An empty pid means that the column held no usable
// number; the row still counts as a registration.
struct RegistryRow {
    std::string address;
    std::optional<std::uint32_t> pid;
    std::string started;
};

// The rows by id. An error does not imply that rows is empty: those read before the failure stay
// in it.
struct Registry {
    std::map<std::string, RegistryRow> rows;
    std::optional<std::string> error;
};

// Values outside 0 to 4294967295 give no pid instead of being wrapped by the cast: 4294967297
// would otherwise turn into pid 1, and -1 into 4294967295.
std::optional<std::uint32_t> as_pid(std::int64_t value) {
    if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// A home without a registry file gives an empty registry and no error, so callers can tell "nobody
// registered" from "could not be read".
Registry read_registry(const fs::path& qivery) {
    Registry registry;
    const fs::path file = qivery / ".registry";
    if (!path_exists(file)) return registry;
    auto read = read_database(file, [&](sqlite3* db) -> SpoolResult<void> {
        // Emptied at the start so that a second run of this callback would begin afresh and not
        // add to a partial reading.
        registry.rows.clear();
        auto stmt = sqlite::Statement::prepare(db, "SELECT id, address, pid, started FROM agents");
        if (!stmt) return std::unexpected(stmt.error());
        while (true) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            // A step that succeeds but yields false marks the end of the rows; a failed step was
            // returned as an error just above.
            if (!*row) return {};
            RegistryRow entry;
            entry.address = stmt->column_text(1).value_or("");
            if (stmt->column_is_integer(2)) entry.pid = as_pid(stmt->column_int64(2));
            entry.started = stmt->column_text(3).value_or("");
            // NULL texts are read as "", and a later row with the same id replaces the earlier
            // one.
            registry.rows[stmt->column_text(0).value_or("")] = std::move(entry);
        }
    });
    if (!read) registry.error = read.error().message;
    return registry;
}

// A failed prepare or step answers false just as a missing column does, and pending_select() then
// builds the query without that column.
bool has_column(sqlite3* db, const char* column) {
    auto stmt = sqlite::Statement::prepare(db, "SELECT name FROM pragma_table_info('messages')");
    if (!stmt) return false;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) return false;
        if (stmt->column_text(0).value_or("") == column) return true;
    }
}

/// Undelivered rows that a purge would keep, oldest first. A spool from before the
/// delivered/deferred columns is read as if every row had them at 0.
std::string pending_select(sqlite3* db) {
    // The literal 0 takes the column's place, so the result has five columns either way and
    // read_spool() can always read the flag at index 4.
    std::string deferred = has_column(db, "deferred") ? "deferred" : "0";
    std::string where = has_column(db, "delivered") ? "delivered = 0 AND " : "";
    // ?1 is the current time in seconds. A row created at 1000 with a ttl of 60 is selected up to
    // and including 1060; a ttl of 0 or less does not expire.
    return "SELECT id, from_id, body, created_at, " + deferred + " FROM messages WHERE " + where +
           "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC";
}

bool has_messages_table(sqlite3* db) {
    auto stmt = sqlite::Statement::prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
    if (!stmt) return false;
    auto row = stmt->step();
    return row && *row;
}

// Returns the pending messages without changing the spool. Either the whole list comes back or the
// failure does; rows read before a failure are dropped with it.
std::expected<std::vector<PeekedMessage>, ReadFailure> read_spool(const fs::path& file) {
    std::vector<PeekedMessage> messages;
    auto read = read_database(file, [&](sqlite3* db) -> SpoolResult<void> {
        messages.clear();
        // Touching the schema first makes a file that is not a database say so.
        auto probe = sqlite::exec(db, "SELECT count(*) FROM sqlite_master");
        if (!probe) return probe;
        // A database that has no messages table yet is an empty spool, not a failed read.
        if (!has_messages_table(db)) return {};
        auto stmt = sqlite::Statement::prepare(db, pending_select(db));
        if (!stmt) return std::unexpected(stmt.error());
        // The time is bound once, so all rows of one reading are measured against the same moment.
        if (auto bound = stmt->bind_int64(1, now_secs()); !bound) return bound;
        while (true) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return {};
            PeekedMessage message;
            message.row = stmt->column_int64(0);
            message.from = stmt->column_text(1).value_or("");
            message.body = stmt->column_text(2).value_or("");
            message.created_at = stmt->column_int64(3);
            message.time = pulse_time_text(message.created_at);
            message.deferred = stmt->column_int64(4) != 0;
            messages.push_back(std::move(message));
        }
    });
    if (!read) return std::unexpected(read.error());
    return messages;
}

// Reduces a spool to its state and two counts. Without a spool.db the summary is returned as
// constructed; after a failed read the counts are left untouched, so they mean something only when
// the state is ok.
SpoolSummary summarise_spool(const fs::path& dir) {
    SpoolSummary summary;
    const fs::path file = dir / "spool.db";
    if (!path_exists(file)) return summary;
    auto messages = read_spool(file);
    if (!messages) {
        // Only a lock gets a state of its own. Every other kind of failure is reported as
        // unreadable, with the message to tell them apart.
        summary.state = messages.error().kind == ReadFailure::Kind::locked ? SpoolSummary::State::locked
                                                                            : SpoolSummary::State::unreadable;
        summary.error = messages.error().message;
        return summary;
    }
    summary.state = SpoolSummary::State::ok;
    // Deferred messages are included in waiting: five pending rows, two of them deferred, give
    // waiting 5 and deferred 2.
    summary.waiting = static_cast<std::int64_t>(messages->size());
    summary.deferred = std::count_if(messages->begin(), messages->end(), [](const auto& m) { return m.deferred; });
    return summary;
}

// An empty result has two meanings, told apart by error: a missing file leaves it unset, while a
// file that cannot be read or is not a JSON object sets it. Callers that do not care pass no
// pointer.
std::optional<Json> read_json_object(const fs::path& file, std::optional<std::string>* error = nullptr) {
    if (!path_exists(file)) return std::nullopt;
    auto text = read_file(file);
    if (!text) {
        if (error) *error = text.error();
        return std::nullopt;
    }
    // With the last argument false the parser throws nothing and returns a discarded value for
    // malformed text, which is tested next.
    auto document = Json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        if (error) *error = "not a JSON object";
        return std::nullopt;
    }
    return document;
}

// A missing key and a value of another type are treated alike, so a damaged field reads as one
// that was not written.
std::optional<std::string> string_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Fills in what info.json tells about the perch. Each field is taken on its own, so one of the
// wrong type does not spoil the others. When the file yields no object they all keep their
// defaults, and record_error says why unless the file is simply missing.
void read_record(PerchStatus& perch) {
    auto record = read_json_object(perch.dir / "info.json", &perch.record_error);
    if (!record) return;
    perch.state = string_member(*record, "state");
    perch.mode = string_member(*record, "mode");
    perch.started = string_member(*record, "started");
    perch.session_id = string_member(*record, "session_id");
    // A text in the pid's place ("BUSY") names no process.
    if (auto pid = record->find("pid"); pid != record->end() && pid->is_number_unsigned()) {
        auto value = pid->get<std::uint64_t>();
        // A number too large for a pid leaves the field empty; the cast would otherwise cut it
        // down to the number of some other process.
        if (value <= UINT32_MAX) perch.pid = static_cast<std::uint32_t>(value);
    }
    if (auto history = record->find("project_history"); history != record->end() && history->is_array()) {
        perch.project_history = *history;
    }
}

// Numbers the pending pulses from 1, in the order pending_pulses() returns them. The numbers are
// positions in this listing, so they shift when an earlier pulse is gone.
std::vector<PendingPulse> pending_pulses_of(const fs::path& pulse_file) {
    std::vector<PendingPulse> pulses;
    int number = 0;
    for (auto& entry : pending_pulses(load_pulse_file(pulse_file).entries)) {
        // Made before the entry is moved into the list on the next line.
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

// Builds one perch's view in a fixed order: its own record first, then the registry for what the
// record lacks, then the liveness that follows from both, and last the marker files, spool and
// pulses. A directory that does not exist is acceptable, since each part copes with missing files.
PerchStatus describe(const fs::path& home, const fs::path& dir, const std::string& id,
                     const std::optional<std::string>& parent, const Registry& registry) {
    PerchStatus perch;
    perch.id = id;
    perch.parent = parent;
    perch.kind = parent ? nested_kind(id) : "flat";
    perch.dir = dir;
    read_record(perch);
    // Only a nested perch without a history of its own looks further; errors in the flat record
    // are ignored here, as they belong to that perch.
    if (parent && perch.project_history.empty()) {
        // The history update always writes the flat record of the id.
        if (auto flat = read_json_object(home / "qivery" / path_from_utf8(id) / "info.json")) {
            if (auto history = flat->find("project_history"); history != flat->end() && history->is_array()) {
                perch.project_history = *history;
            }
        }
    }
    // Asks whether the file exists, not whether it could be parsed, so a perch with a damaged
    // record can still be shown as stopped.
    const bool had_record = path_exists(dir / "info.json");
    auto registered = registry.rows.find(id);
    const RegistryRow* row = registered != registry.rows.end() ? &registered->second : nullptr;
    if (row) {
        perch.address = row->address;
        // The record's own start time wins; the registry's is used only when the record gave none.
        if (!perch.started) perch.started = row->started;
    }
    const std::optional<std::uint32_t> registered_pid = row ? row->pid : std::nullopt;
    // Decides the liveness in order. A running listener is alive; otherwise a registry row means
    // dead; otherwise an existing info.json means stopped. With none of these the default stays.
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
    // Must come after the registry has had its chance to supply the start time, or that time would
    // never be parsed.
    if (perch.started) perch.started_epoch = parse_local_timestamp(*perch.started);
    perch.idle = path_exists(dir / ".idle-ready");
    perch.stop_requested = path_exists(stop_file_path(id, home / "qivery"));
    perch.spool = summarise_spool(dir);
    perch.pulses = pending_pulses_of(home / "pulses" / path_from_utf8(id + ".json"));
    return perch;
}

/// The parent a nested id's perch would have (where perch_path puts it).
std::optional<std::string> derived_parent(const std::string& id) {
    // Kinds other than worker and psyche give no parent, which makes describe() call the perch
    // flat.
    PerchKind kind = perch_kind(id);
    if (kind != PerchKind::Worker && kind != PerchKind::Psyche) return std::nullopt;
    return derive_parent(id, kind);
}

/// Ids that have a pulse file in `pulses` ("<id>.json").
std::vector<std::string> pulse_file_ids(const fs::path& pulses) {
    std::vector<std::string> ids;
    std::error_code ec;
    // The error_code forms do not throw: a missing directory gives no ids, and an error on the way
    // ends the loop with those found so far.
    for (fs::directory_iterator it(pulses, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (!name.ends_with(".json")) continue;
        // Cuts the five characters of ".json": "ab.json" has seven, which leaves "ab".
        std::string id = name.substr(0, name.size() - 5);
        std::error_code kind_ec;
        if (validate_perch_id(id) && it->is_regular_file(kind_ec)) ids.push_back(std::move(id));
    }
    return ids;
}

/// Ids that have a claim file in home/claims ("<id>.lock").
std::vector<std::string> claimed_ids(const fs::path& home) {
    std::vector<std::string> ids;
    std::error_code ec;
    // A claim file's existence alone does not show that the claim is held, so live_listener_ids()
    // still asks listener_runs() about each id.
    for (fs::directory_iterator it(home / "claims", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (!name.ends_with(".lock")) continue;
        std::string id = name.substr(0, name.size() - 5);
        if (validate_perch_id(id)) ids.push_back(std::move(id));
    }
    return ids;
}

// Names come in the order the file system gives them, which is unspecified; gather() sorts its
// perches and nested_perch_ids() collects into a set. A symbolic link to a directory counts as
// one.
std::vector<std::string> subdirectories(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) names.push_back(path_text(it->path().filename()));
    }
    return names;
}

/// The outbox rows held back, named with the reasons the relay's status file gives.
std::vector<HeldOutboxRow> held_outbox_rows(const fs::path& outbox, const std::optional<relay::RelayStatus>& status) {
    std::vector<HeldOutboxRow> held;
    const fs::path file = outbox / "spool.db";
    if (!path_exists(file)) return held;
    auto messages = read_spool(file);
    if (!messages) return held;  // the summary says why
    for (const auto& message : *messages) {
        if (!message.deferred) continue;
        // The first line of an outbox body is the target: "bob\nhello" gives "bob". Without a
        // newline find() returns npos and the whole body is taken.
        HeldOutboxRow row{message.row, message.body.substr(0, message.body.find('\n')), message.created_at, {}};
        if (status) {
            for (const auto& known : status->held) {
                // The creation time must match as well as the row, because SQLite can give a
                // deleted row's number to a later message, which would then show the wrong reason.
                if (known.row == row.row && known.created_at == row.created_at) row.reason = known.reason;
            }
        }
        held.push_back(std::move(row));
    }
    return held;
}

// Describes the relay from its status file and its outbox, or returns nothing when neither has
// anything to tell.
std::optional<RelayView> describe_relay(const fs::path& home) {
    RelayView relay;
    relay.status = relay::read_relay_status(home);
    relay.outbox = summarise_spool(home / "relay" / "outbox");
    // This reads the outbox a second time, so the rows can differ from the deferred count if the
    // spool changes in between.
    if (relay.outbox.deferred > 0) relay.held = held_outbox_rows(home / "relay" / "outbox", relay.status);
    // A locked or unreadable outbox is still reported without a status, because its waiting count
    // of 0 is then unknown and not a real zero.
    if (!relay.status && relay.outbox.waiting == 0 && relay.outbox.state != SpoolSummary::State::locked &&
        relay.outbox.state != SpoolSummary::State::unreadable) {
        return std::nullopt;
    }
    // A relay that was killed leaves its last state in the file, so the state alone is not enough
    // and its process must also exist. The test of status comes first because the others
    // dereference it.
    relay.running = relay.status && relay.status->state != relay::ConnectionState::stopped &&
                    process_alive(relay.status->pid);
    return relay;
}

/// A flat and a nested perch may share an id, and with it the one claim: the
/// listener that holds it serves one of them, the one whose record names the
/// registered pid, else the one its id leads to. The others were left as they are.
void one_serving_perch_per_id(std::vector<PerchStatus>& perches, const Registry& registry) {
    // Walks over runs of equal ids, which works only on a list sorted by id: perches a, b, b, c
    // form the groups a, then both b, then c.
    for (auto first = perches.begin(); first != perches.end();) {
        auto last = std::find_if(first, perches.end(), [&](const PerchStatus& p) { return p.id != first->id; });
        if (std::distance(first, last) > 1 && first->listener == ListenerLiveness::alive) {
            auto row = registry.rows.find(first->id);
            // The end of the group stands for "not found yet"; each later rule is tried only while
            // serving still equals it.
            auto serving = last;
            if (row != registry.rows.end() && row->second.pid) {
                const std::uint32_t registered_pid = *row->second.pid;
                serving = std::find_if(first, last, [&](const PerchStatus& p) { return p.pid == registered_pid; });
            }
            if (serving == last) {
                const fs::path usual = perch_dir_of(first->id);
                serving = std::find_if(first, last, [&](const PerchStatus& p) { return p.dir == usual; });
            }
            // When neither rule finds one, the first of the group serves. Sorting puts an empty
            // parent before a set one, so that is the flat perch if the group has one.
            if (serving == last) serving = first;
            for (auto perch = first; perch != last; ++perch) {
                if (perch == serving) continue;
                // The same rule as in describe() for a perch without a running listener or
                // registration: stopped with a record, none without.
                perch->listener =
                    path_exists(perch->dir / "info.json") ? ListenerLiveness::stopped : ListenerLiveness::none;
            }
        }
        first = last;
    }
}

// With only set, just the perches with that id are described, though all directories are still
// walked, since a nested perch may lie under any flat one.
StatusReport gather(const std::optional<std::string>& only) {
    StatusReport report;
    report.home = home_path();
    const fs::path qivery = report.home / "qivery";
    // Read once, so that all perches of a report are judged against the same rows.
    Registry registry = read_registry(qivery);
    report.registry_error = registry.error;
    std::set<std::string> listed;
    for (const auto& id : subdirectories(qivery)) {
        const fs::path flat = qivery / path_from_utf8(id);
        // Noted before the filter, so that an id with a directory is not described again among the
        // unlisted ones below.
        listed.insert(id);
        if (!only || *only == id) report.perches.push_back(describe(report.home, flat, id, std::nullopt, registry));
        for (const auto& nested : subdirectories(flat / "nested")) {
            listed.insert(nested);
            if (only && *only != nested) continue;
            report.perches.push_back(describe(report.home, flat / "nested" / path_from_utf8(nested), nested, id, registry));
        }
    }
    // A perch may have pending pulses, or a registered listener, before (or after)
    // it has a directory.
    std::vector<std::string> unlisted = pulse_file_ids(report.home / "pulses");
    for (const auto& [id, row] : registry.rows) unlisted.push_back(id);
    for (const auto& id : unlisted) {
        // The insert stands last because it has an effect: an id is marked only once it has passed
        // the other tests. It also drops repeats, so an id with both a pulse file and a registry
        // row is described once.
        if ((only && *only != id) || !validate_perch_id(id) || !listed.insert(id).second) continue;
        report.perches.push_back(describe(report.home, perch_dir_of(id), id, derived_parent(id), registry));
    }
    // Orders by id and then by parent, which brings perches that share an id together for the next
    // step.
    std::sort(report.perches.begin(), report.perches.end(), [](const PerchStatus& a, const PerchStatus& b) {
        return std::tie(a.id, a.parent) < std::tie(b.id, b.parent);
    });
    one_serving_perch_per_id(report.perches, registry);
    // The relay belongs to the whole home, so a report about a single id leaves it out.
    if (!only) report.relay = describe_relay(report.home);
    return report;
}

/// A row outlives a listener that was killed: it counts while the perch's claim is held.
bool registered_listener_runs(const fs::path& home, const std::string& id, const RegistryRow& row) {
    return listener_runs(home, id, {row.pid, read_listener_pid(perch_dir_of(id))});
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

fs::path home_path() { return resolve_home_dir(); }

fs::path perch_dir_of(const std::string& id) { return perch_path_in(home_path() / "qivery", id); }

SpoolSummary spool_summary_of(const fs::path& perch_dir) { return summarise_spool(perch_dir); }

StatusReport gather_status() { return gather(std::nullopt); }

// May return several perches, as a flat and a nested one can share the id, or none at all.
StatusReport gather_status(const std::string& id) { return gather(id); }

// Shows the pending messages without marking them delivered. A perch that has no spool file gives
// an empty list, and only a failed read gives an error.
std::expected<std::vector<PeekedMessage>, std::string> peek_messages(const std::string& id) {
    const fs::path file = perch_dir_of(id) / "spool.db";
    if (!path_exists(file)) return std::vector<PeekedMessage>{};
    auto messages = read_spool(file);
    if (!messages) return std::unexpected(messages.error().message);
    return std::move(*messages);
}

// An error from the registry is not passed on: an id missing from the rows that were read is then
// judged by its claim alone.
bool live_listener(const std::string& id) {
    const fs::path home = home_path();
    Registry registry = read_registry(home / "qivery");
    auto row = registry.rows.find(id);
    if (row != registry.rows.end()) return registered_listener_runs(home, id, row->second);
    // Not registered (yet, or no more): only a claim can tell that one runs.
    return listener_runs(home, id, {});
}

// Tells only that there is a row, not that its listener runs. Since the registry's error is not
// looked at, false can also mean that it could not be read.
bool registered(const std::string& id) {
    return read_registry(home_path() / "qivery").rows.contains(id);
}

// Unlike live_listener(), this fails when the registry cannot be read, so that a caller does not
// take a partial list for the full one.
std::expected<std::vector<std::string>, std::string> live_listener_ids() {
    Registry registry = read_registry(home_path() / "qivery");
    if (registry.error) return std::unexpected(*registry.error);
    const fs::path home = home_path();
    std::set<std::string> ids;
    for (const auto& [id, row] : registry.rows) {
        if (validate_perch_id(id) && registered_listener_runs(home, id, row)) ids.insert(id);
    }
    // A listener still starting (or whose row has gone) holds its claim all the same.
    for (const auto& id : claimed_ids(home)) {
        // Ids with a row were already judged in the loop above, with their pids, so only the
        // others are asked about here.
        if (!registry.rows.contains(id) && listener_runs(home, id, {})) ids.insert(id);
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}

// Collects nested perches from three places: directories under the parent, pulse files and
// registry rows. Whether a listener runs plays no part. The set removes repeats and returns the
// ids sorted.
std::expected<std::vector<std::string>, std::string> nested_perch_ids(const std::string& parent) {
    const fs::path home = home_path();
    Registry registry = read_registry(home / "qivery");
    if (registry.error) return std::unexpected(*registry.error);
    std::set<std::string> ids;
    for (auto& id : subdirectories(home / "qivery" / path_from_utf8(parent) / "nested")) {
        if (validate_perch_id(id)) ids.insert(std::move(id));
    }
    std::vector<std::string> unlisted = pulse_file_ids(home / "pulses");
    for (const auto& [id, row] : registry.rows) unlisted.push_back(id);
    for (auto& id : unlisted) {
        // For an id of a flat kind derived_parent() is empty, and an empty optional equals no
        // string, so such ids drop out.
        if (validate_perch_id(id) && derived_parent(id) == parent) ids.insert(std::move(id));
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}

// Puts the named ids first, in the order given and without repeats, then adds the picked ones. For
// named a, b, a, picked b, c, s and sender s, the ids are a, b, c, picked is 2 and sender_left_out
// is true.
std::expected<Recipients, std::string> message_recipients(const std::vector<std::string>& named, bool all,
                                                          const std::optional<std::string>& under,
                                                          const std::optional<std::string>& sender) {
    Recipients found;
    auto add_once = [&](const std::string& id) {
        // A linear search over the list rather than a set, because the order of the names must be
        // kept.
        if (std::ranges::find(found.ids, id) == found.ids.end()) found.ids.push_back(id);
    };
    for (const auto& id : named) add_once(id);
    if (!all && !under) return found;
    // When both are given, all wins and under is ignored.
    auto picked = all ? live_listener_ids() : nested_perch_ids(*under);
    if (!picked) return std::unexpected(picked.error());
    for (const auto& id : *picked) {
        // The sender is left out of the picked ids only; a sender who was named explicitly stays a
        // recipient.
        if (sender && id == *sender) {
            found.sender_left_out = true;
            continue;
        }
        // Counts before repeats are dropped, so an id that was also named is included in picked.
        ++found.picked;
        add_once(id);
    }
    return found;
}

// A pulse file alone does not count as having been seen; it takes a directory or a registry row.
bool never_seen(const std::string& id) { return !path_exists(perch_dir_of(id)) && !registered(id); }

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
        case SpoolSummary::State::unreadable: return "unreadable";
        case SpoolSummary::State::absent: break;
    }
    return "absent";
}

Json repeat_json(const PulseEntry& entry) {
    if (!entry.repeat) return nullptr;
    auto optional = [](const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); };
    return Json{{"every", entry.repeat->every_secs},
                {"until", optional(entry.repeat->until)},
                {"left", optional(firings_left(entry))},
                {"text", series_text(entry)}};
}

std::optional<std::string> started_text(const PerchStatus& perch) {
    // Prefers the parsed time; text that parse_local_timestamp() could not read is shown as it was
    // recorded.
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
    // Present only after a failed read; a spool that was read or does not exist has no "error"
    // key.
    if (!perch.spool.error.empty()) spool["error"] = perch.spool.error;
    // "idle" repeats the marker file's presence whatever the listener's state, so it must be read
    // together with "listener".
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
                {"idle", perch.idle},
                {"stop_requested", perch.stop_requested},
                {"record_error", optional_json(perch.record_error)},
                {"spool", spool},
                {"pulses", pulses},
                {"project_history", perch.project_history}};
}

namespace {

/// A time the relay wrote, in ISO 8601 with this machine's offset; null when none.
Json written_time_json(const std::string& text) {
    if (text.empty()) return nullptr;
    if (auto epoch = parse_written_time(text)) return iso_local_time(*epoch);
    return text;
}

}  // namespace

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
    // The relay's own fields are added only when there is a status; otherwise their keys do not
    // appear.
    if (relay.status) {
        const auto& status = *relay.status;
        json["machine"] = status.machine;
        json["server"] = status.server;
        json["pid"] = status.pid;
        // The recorded state counts only while the relay runs; one left by a dead process is shown
        // as "stopped".
        json["state"] = relay.running ? relay::connection_state_text(status.state) : "stopped";
        json["since"] = written_time_json(status.since);
        json["published"] = status.published;
        json["delivered"] = status.delivered;
        // An empty text means that no error was recorded, and is given as null so that scripts
        // need not compare strings.
        json["last_error"] = status.last_error.empty() ? Json(nullptr) : Json(status.last_error);
        json["last_error_at"] = written_time_json(status.last_error_at);
    }
    return json;
}

Json to_json(const StatusReport& report) {
    Json perches = Json::array();
    for (const auto& perch : report.perches) perches.push_back(to_json(perch));
    Json json{{"home", display_path(report.home)},
              {"registry_error", optional_json(report.registry_error)},
              {"perches", perches}};
    // The key is missing, not null, when the report was made for one id or when there was nothing
    // to tell about the relay.
    if (report.relay) json["relay"] = to_json(*report.relay);
    return json;
}

// Keeps the list's order, which from peek_messages() is oldest first by row id.
Json to_json(const std::vector<PeekedMessage>& messages) {
    Json out = Json::array();
    for (const auto& message : messages) {
        out.push_back(Json{{"row", message.row},
                           {"from", message.from},
                           {"created_at", message.created_at},
                           {"time", message.time},
                           {"body", message.body},
                           {"deferred", message.deferred}});
    }
    return out;
}

}  // namespace qiv::operator_view
