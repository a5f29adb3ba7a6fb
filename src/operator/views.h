// The operator's read-only views of a home: every perch with its listener, spool
// and pulses (status), and the undelivered messages of one perch (peek).
//
// Nothing here creates or changes a file: directories are looked at, never made;
// SQLite files are opened read-only (store/read_only_db.h); expired messages are left
// out rather than purged. A perch whose spool or record cannot be read still gets
// its entry, saying what was wrong. Returned structs are plain data; the JSON form
// beside each is what scripts (and the command line's --json) get.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pulses/pulses.h"
#include "relay/relay_status.h"
#include "store/pair_budget.h"
#include "store/spool_view.h"

namespace qiv::operator_view {

using Json = nlohmann::ordered_json;

/// The home as home_dir() would give it, without creating it.
std::filesystem::path home_path();

/// The one wording of an id that has no perch (no directory, pulse file or
/// registry row) under the home: "no perch ID under HOME", for the command line
/// and the MCP tools alike.
std::string no_perch_text(const std::string& id);

/// no_perch_text when `id` has no perch, as status finds perches (or the home's
/// problem when it cannot hold perches at all); nothing when it has.
std::optional<std::string> unknown_perch(const std::string& id);

struct PendingPulse {
    int number = 0;  // 1-based, in due order
    PulseEntry entry;
    std::string time;  // local "%Y-%m-%dT%H:%M:%S%:z"
};

/// What waits in a spool (store/spool_view.h), as status shows it.
using ::qiv::SpoolSummary;

/// alive: a recorded listener process runs; stopped: its listener ended in order
/// (no registry row, the record stays); dead: the registered process vanished
/// without ending (its row stays); none: no listener ever recorded itself here.
enum class ListenerLiveness { none, alive, stopped, dead };

struct PerchStatus {
    std::string id;
    std::string kind;                   // "flat", or for a nested perch "worker", "psyche" or "nested"
    std::optional<std::string> parent;  // the perch it is nested under
    std::filesystem::path dir;
    std::optional<std::string> state, mode, started, session_id;
    std::optional<std::int64_t> started_epoch;  // the instant `started` names, when it reads as one
    std::optional<std::uint32_t> pid;           // the listener's pid (a running one first, else the record's)
    ListenerLiveness listener = ListenerLiveness::none;
    std::optional<std::string> address;       // registered TCP address
    bool idle = false;                        // the .idle-ready marker
    bool stop_requested = false;              // a .stop file waits
    std::optional<std::string> record_error;  // info.json present but not readable as JSON
    SpoolSummary spool;
    std::vector<PendingPulse> pulses;
    Json project_history = Json::array();
};

/// An outbox row the relay holds back: it stays in the outbox and is never sent.
struct HeldOutboxRow {
    std::int64_t row = 0;
    std::string target;                 // MACHINE:PERCH as the row names it
    std::int64_t created_at = 0;
    std::optional<std::string> reason;  // as the relay gave it; nothing when no status file says
};

/// The machine's relay as its status file and its outbox tell.
struct RelayView {
    std::optional<relay::RelayStatus> status;  // nothing: no relay has run in this home
    bool running = false;                      // its process lives and has not stopped
    SpoolSummary outbox;                       // messages waiting for another machine (held ones too)
    std::vector<HeldOutboxRow> held;           // oldest first; outbox.deferred of them
};

struct StatusReport {
    std::filesystem::path home;
    /// The home cannot hold perches (home_problem): nothing else was looked at.
    std::optional<std::string> home_error;
    std::vector<PerchStatus> perches;  // sorted by id (then parent)
    std::optional<std::string> registry_error;
    std::optional<RelayView> relay;  // nothing when no relay has run and the outbox is empty
};

/// Every perch under the home, flat and nested, and every id that only has a pulse
/// file or a registry row.
StatusReport gather_status();
/// The perches named `id` (normally one; a flat and a nested perch may share an id).
StatusReport gather_status(const std::string& id);

struct PeekedMessage {
    std::int64_t row = 0;
    std::string from;
    std::int64_t created_at = 0;
    std::string time;  // local "%Y-%m-%dT%H:%M:%S%:z"
    std::string body;
    bool deferred = false;
    std::optional<std::string> throttled_until;  // held over its pair's budget until this local time
};

/// The perch's undelivered, unexpired messages, oldest first; an empty list when it
/// has no spool; the engine's text when the spool cannot be read.
std::expected<std::vector<PeekedMessage>, std::string> peek_messages(const std::string& id);

/// True when the registry holds a row for the perch and a process it records (the
/// registry's or the record's pid) is running.
bool live_listener(const std::string& id);

/// True when the registry holds a row for the perch (a listener that ended in
/// order has removed its row).
bool registered(const std::string& id);

/// The perches whose listener runs, as live_listener tells, sorted by id; the
/// registry's error text when it cannot be read.
std::expected<std::vector<std::string>, std::string> live_listener_ids();

/// The perches nested under `parent`, as status lists them: each directory under
/// its "nested", and each id whose derived parent it is that so far has only a
/// pulse file or a registry row. Sorted by id; the registry's error text when it
/// cannot be read.
std::expected<std::vector<std::string>, std::string> nested_perch_ids(const std::string& parent);

/// Who a message for several perches reaches: `named` in their order, then, by
/// id, every perch whose listener runs (`all`) or each perch nested under `*under`,
/// the sender left out of those (it wrote the message); each once. `picked` is how
/// many `all` or `under` found besides the sender: none means the message reaches
/// no one that selection asked for. The registry's error text when it cannot be read.
struct Recipients {
    std::vector<std::string> ids;
    std::size_t picked = 0;
    bool sender_left_out = false;
};
std::expected<Recipients, std::string> message_recipients(const std::vector<std::string>& named, bool all,
                                                          const std::optional<std::string>& under,
                                                          const std::optional<std::string>& sender);

/// No perch directory and no registry row: nobody has listened as this id, nor
/// sent to it, which is how swapped arguments or a mistyped id look.
bool never_seen(const std::string& id);

/// What a send to MACHINE:PERCH should add on stderr: that no relay runs on
/// this machine (judged by its claim), or that the running relay has not seen
/// that machine, once it knows which machines exist. Empty when neither.
std::vector<std::string> remote_send_notes(const std::string& target);

/// The facts of a message held over its pair's budget, as the sender is told
/// them: "lead has sent 30 messages to worker in the last 10 min; released from TIME".
std::string throttle_facts(std::string_view sender, std::string_view target, const Throttle& throttle);

/// What waits in the spool of a perch directory (absent when it has none).
SpoolSummary spool_summary_of(const std::filesystem::path& perch_dir);

/// The perch directory of `id` as perch_path() computes it, creating nothing.
std::filesystem::path perch_dir_of(const std::string& id);

/// How a pulse repeats, for scripts: null for a one-shot pulse, else "every"
/// (seconds), "until" (epoch or null), "left" (pulses left, the pending one
/// included, or null when open-ended) and "text" (series_text).
Json repeat_json(const PulseEntry& entry);

/// The started time in ISO 8601 with its offset ("2026-12-15T07:30:01-08:00") when
/// it reads as an instant, else as recorded.
std::optional<std::string> started_text(const PerchStatus& perch);

Json to_json(const PerchStatus& perch);
Json to_json(const StatusReport& report);
Json to_json(const std::vector<PeekedMessage>& messages);

Json to_json(const RelayView& relay);

std::string liveness_text(ListenerLiveness liveness);
std::string spool_state_text(SpoolSummary::State state);

}  // namespace qiv::operator_view
