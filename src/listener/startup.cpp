// Listener start-up: claim the perch, record it, deliver what queued up, open the
// endpoint, fire overdue pulses, then hand over to the wait loop (wait_loop.cpp).
#include "listener/startup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/version.h"
#include "listener/backlog.h"
#include "listener/deadlines.h"
#include "listener/event_parse.h"
#include "listener/event_writer.h"
#include "listener/notes.h"
#include "listener/registration.h"
#include "listener/sink.h"
#include "listener/status_lines.h"
#include "listener/stop_requests.h"
#include "listener/wait_loop.h"
#include "perch/claim.h"
#include "perch/home.h"
#include "perch/info_record.h"
#include "perch/naming.h"
#include "perch/project_history.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "store/spool.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;


/// Ends the listener during start-up the same way the loop does.
void end_listener(const ListenerOptions& options, int code) {
    if (options.ending == ListenerEnding::end_process) {
        platform::exit_process(code);
    }
}

/// How long a refused claim is tried again before it is believed: whoever asks
/// whether a listener runs (qiv status, a sender) holds the lock for an instant.
constexpr auto kProbeGrace = std::chrono::milliseconds(200);
/// How long a listener refused the claim waits for the holder's pid to show in the
/// claim file (the holder writes it right after taking the lock).
constexpr auto kClaimPidWait = std::chrono::seconds(2);
/// How long a forced start waits for the holder to let go (the command line has
/// asked it to end already; it lets go when its process ends).
constexpr auto kForcedClaimWait = std::chrono::seconds(10);
constexpr auto kClaimRetryStep = std::chrono::milliseconds(20);

bool is_handoff_child() { return platform::env_get("QIV_HANDOFF_CHILD").has_value(); }

/// What the listener that handed this one the perch passed on of its claim; read
/// once and removed, so that nothing this listener starts inherits it.
std::optional<std::string> take_handed_claim_value() {
    auto value = platform::env_get(platform::kHandedClaimVariable);
    if (value) std::ignore = platform::env_unset(platform::kHandedClaimVariable);
    return value;
}

std::string quoted_for_hint(std::string_view id) {
    bool plain = !id.empty() && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || static_cast<unsigned char>(c) >= 0x80;
    });
    return plain ? std::string(id) : "\"" + std::string(id) + "\"";
}

/// The hint names the command that started this listener: an MCP session takes
/// the perch over as it was started.
void print_duplicate(ListenerState& state, std::optional<std::uint32_t> pid) {
    const std::string id(state.id());
    print_warning("DUPLICATE:" + id + " already has an active listener (pid " +
                  (pid ? std::to_string(*pid) : std::string("unknown")) + ")");
    const auto shown = quoted_for_hint(id);
    const std::string force = state.sink().force_command(shown);
    write_stderr_line("hint: '" + force + "' takes the perch over (the running listener is asked to end first); 'qiv stop " +
                      shown + "' ends it");
}

/// The check on the record left by an earlier listener, for a perch that had no
/// claim file: a listener of an earlier release takes no claim, so only its pid
/// tells that it runs, and only while that pid still names a qiv.
bool another_listener_active(ListenerState& state, bool nested_psyche, std::uint32_t pid) {
    if (state.options.force) {
        return false;
    }
    if (!path_exists(info_json_in(state.perch_dir)) || is_handoff_child() || nested_psyche) {
        return false;
    }
    auto recorded = read_listener_pid(state.perch_dir);
    if (!recorded || *recorded == pid || !qiv_process_runs(*recorded)) {
        return false;
    }
    print_duplicate(state, recorded);
    return true;
}

std::optional<std::uint32_t> claim_holder_pid(const fs::path& lock_path) {
    auto pid = pid_in_file(lock_path);
    if (!pid) return std::nullopt;
    // Until the holder has written its own pid, the file may still name the last
    // holder, which has ended (and whose pid may have gone to another program).
    return qiv_process_runs(*pid) ? pid : std::nullopt;
}

/// Keeps the claim for the listener's life and names its pid in the claim file,
/// for a refused listener's DUPLICATE line (a failed write costs nothing else).
void hold_claim(ListenerState& state, platform::FileLock lock, std::uint32_t pid) {
    static_cast<void>(platform::write_lock_text(lock, std::to_string(pid)));
    state.claim.emplace(std::move(lock));
}

/// Takes the claim lock when it is free; throws when the claim file cannot be made.
bool take_claim(ListenerState& state, const fs::path& lock_path, std::uint32_t pid) {
    auto attempt = platform::try_claim(lock_path);
    if (!attempt) throw FatalError("Failed to claim the perch", attempt.error());
    if (!*attempt) return false;
    hold_claim(state, std::move(**attempt), pid);
    return true;
}

enum class ClaimResult {
    claimed,  // this listener took the claim lock itself
    handed,   // it serves under the claim of the listener that handed it the perch
    refused,
};

struct PerchClaim {
    ClaimResult result = ClaimResult::refused;
    /// Some listener of this release has claimed the perch before (claimed_before):
    /// the claim alone tells whether one runs.
    bool claimed_before = true;
};

/// A hand-off child whose parent could not pass its claim on (a parent of an
/// earlier release) runs under that claim all the same, as it always has.
ClaimResult serve_under_parent_claim(ListenerState& state, const fs::path& lock_path, std::uint32_t pid,
                                     const std::optional<std::string>& handed_value) {
    if (!handed_value) {
        trace_line("[TRACE] the perch is claimed by the parent that handed it over");
        return ClaimResult::handed;
    }
    auto handed = platform::adopt_handed_claim(lock_path, *handed_value);
    switch (handed.result) {
        case platform::HandedClaimResult::adopted:
            trace_line("[TRACE] serving under the claim the parent handed over");
            hold_claim(state, std::move(*handed.lock), pid);
            return ClaimResult::handed;
        case platform::HandedClaimResult::not_handed:
            trace_line("[TRACE] the perch is claimed by the parent that handed it over");
            return ClaimResult::handed;
        case platform::HandedClaimResult::parent_ended:
            // Its claim may have gone to another listener since: this start is
            // then like any other.
            return take_claim(state, lock_path, pid) ? ClaimResult::claimed : ClaimResult::refused;
        case platform::HandedClaimResult::held_elsewhere: break;
    }
    return ClaimResult::refused;
}

/// One listener per perch: an exclusive lock on the perch's claim file, held for
/// the listener's whole life and dropped by the system when its process ends,
/// however it ends (so a crash never blocks the next listener). Keyed by the id,
/// like the spool, the registry row and the pulse file the listener serves. A
/// handoff child runs under the claim its parent holds while waiting for it; a
/// forced start waits for the holder to let go; any other start finds the perch
/// taken and says DUPLICATE.
PerchClaim claim_perch_lock(ListenerState& state, std::uint32_t pid, const std::optional<std::string>& handed_value) {
    // The folder must exist for the lock file; the name is the one every prober computes.
    const auto lock_path = claim_lock_path(ensure_claims_dir().parent_path(), state.id());
    PerchClaim claim;
    claim.claimed_before = claimed_before(lock_path);
    if (take_claim(state, lock_path, pid)) {
        claim.result = ClaimResult::claimed;
        return claim;
    }
    if (is_handoff_child()) {
        claim.result = serve_under_parent_claim(state, lock_path, pid, handed_value);
        if (claim.result != ClaimResult::refused) return claim;
    }
    claim.result = ClaimResult::claimed;
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    if (state.options.force) {
        while (Clock::now() - started < kForcedClaimWait) {
            std::this_thread::sleep_for(kClaimRetryStep);
            if (take_claim(state, lock_path, pid)) return claim;
        }
        auto holder = claim_holder_pid(lock_path);
        write_stderr_line("qiv: " + std::string(state.id()) + " is still claimed" +
                          (holder ? " by pid " + std::to_string(*holder) : std::string()) + " after " +
                          std::to_string(kForcedClaimWait.count()) + " s; the perch was not taken over");
        claim.result = ClaimResult::refused;
        return claim;
    }
    while (Clock::now() - started < kProbeGrace) {
        std::this_thread::sleep_for(kClaimRetryStep);
        if (take_claim(state, lock_path, pid)) return claim;
    }
    auto holder = claim_holder_pid(lock_path);
    while (!holder && Clock::now() - started < kClaimPidWait) {
        std::this_thread::sleep_for(kClaimRetryStep);
        if (take_claim(state, lock_path, pid)) return claim;
        holder = claim_holder_pid(lock_path);
    }
    print_duplicate(state, holder);
    claim.result = ClaimResult::refused;
    return claim;
}

/// A perch made by an earlier release may be open to every local account: its
/// listener takes that back once, at start-up (the shared folders are made private
/// wherever they are looked up, the pulse file once it is known).
void make_perch_files_private(const ListenerState& state) {
    make_perch_private(state.perch_dir);
    if (state.spool_dir != state.perch_dir) make_perch_private(state.spool_dir);
}

void make_pulse_files_private(const fs::path& pulse_file) {
    platform::make_private(pulse_file);
    auto lock = pulse_file;
    lock += ".lock";
    platform::make_private(lock);
}

/// Creates the inbox, empties it of message files and writes a fresh ready file.
void claim_perch(const ListenerState& state) {
    auto inbox = state.perch_dir / "inbox";
    if (auto made = make_private_dirs(inbox); !made) {
        throw FatalError("Failed to create perch/inbox", made.error());
    }
    remove_file_quietly(state.ready_file);
    remove_inbox_messages(state.perch_dir);
    if (auto written = write_file(state.ready_file, ""); !written) {
        throw FatalError("Failed to create ready file", written.error());
    }
    print_status(kMarkOk, "READY:" + std::string(state.id()) + " (" + std::string(kVersionTag) + ")");
}

std::string session_id_for(const ListenerOptions& options) {
    if (options.session_id) {
        return *options.session_id;
    }
    if (auto from_env = platform::env_get("QIV_SESSION_ID")) {
        return *from_env;
    }
    return default_session_id();
}

bool previously_live(const fs::path& info_file) {
    if (!path_exists(info_file)) {
        return false;
    }
    auto text = read_file(info_file);
    if (!text) {
        return false;
    }
    auto record = parse_info_json(*text);
    return record && record->state == PerchState::live;
}

PerchState choose_state(const ListenerOptions& options, const fs::path& info_file) {
    if (options.psyche) {
        return PerchState::psyche;
    }
    if (options.live || previously_live(info_file)) {
        return PerchState::live;
    }
    return PerchState::listener;
}

/// The record's working directory: only a live perch records one.
std::optional<std::string> recorded_cwd(PerchState perch_state) {
    if (perch_state != PerchState::live) {
        return std::nullopt;
    }
    auto dir = platform::current_dir();
    return dir ? std::optional(display_path(*dir)) : std::nullopt;
}

/// The record written at start-up knows nothing of earlier runs; the projects the
/// perch has worked in are carried over from the record it replaces, as the last
/// member (its place in the record's order), before the history update merges the
/// current project into them.
void carry_project_history(const fs::path& info_file, std::string& text) {
    if (!path_exists(info_file) || text.empty() || text.back() != '}') return;
    auto old_text = read_file(info_file);
    if (!old_text) return;
    auto old_record = nlohmann::ordered_json::parse(*old_text, nullptr, false);
    if (old_record.is_discarded() || !old_record.is_object()) return;
    auto history = old_record.find("project_history");
    if (history == old_record.end() || !history->is_array() || history->empty()) return;
    text.pop_back();
    text += ",\"project_history\":" + history->dump() + "}";
}

void write_info_json(const ListenerState& state, bool nested_psyche, std::uint32_t pid, const std::string& session_id,
                     PerchState perch_state) {
    auto info_file = info_json_in(state.perch_dir);
    std::string text;
    if (nested_psyche) {
        text = "{\"pid\":" + std::to_string(pid) + "}";
    } else {
        auto record = new_info_json(state.id(), state.options.mode, pid, session_id, perch_state, find_host_pid(),
                                    recorded_cwd(perch_state));
        auto serialized = info_json_to_text(record);
        if (!serialized) {
            throw FatalError("Failed to serialize info.json", serialized.error());
        }
        text = std::move(*serialized);
        carry_project_history(info_file, text);
    }
    if (auto written = write_file(info_file, text); !written) {
        throw FatalError("Failed to write info.json", written.error());
    }
}

void record_project_history(std::string_view id) {
    auto names = project_names_for_current_dir();
    auto branch = git_branch(platform::current_dir().value_or(fs::path{}));
    update_project_history(id, names, branch);
}

void install_interrupt_flag(ListenerState& state) {
    if (install_ctrl_c_handler(*state.terminate)) {
        // The handler may write the flag until the process ends, even after
        // run_listener has returned, so an installed flag is never freed.
        std::ignore = new std::shared_ptr<std::atomic<bool>>(state.terminate);
    }
}

void write_status_file(const ListenerState& state, std::uint32_t pid) {
    std::ignore = write_file(state.perch_dir / "status", "STATUS:" + std::string(state.id()) +
                                                          " pid=" + std::to_string(pid) +
                                                          " mode=" + state.options.mode);
}

}  // namespace

void scan_pulses_at_startup(ListenerState& state) {
    auto loaded = load_pulse_file(state.pulse_file);
    auto result = fire_due_pulses(loaded.entries, state.id());
    if (result.fired.empty()) {
        state.pulse_cache = std::move(result.remaining);
        // The stamp read before the content: a write that lands after the load
        // shows up as a change and is reloaded by the first iteration.
        state.last_pulse_stamp = loaded.stamp;
        return;
    }
    auto rewritten = remove_fired_pulses(state.pulse_file, result.fired);
    if (rewritten.stamp) {
        state.pulse_cache = std::move(rewritten.entries);
        state.last_pulse_stamp = rewritten.stamp;
        return;
    }
    // The file could not be rewritten: keep what has not fired yet, as the loop's
    // firing step does; a deleted file shows up as a change and empties the cache.
    state.pulse_cache = std::move(result.remaining);
    state.last_pulse_stamp = loaded.stamp;
}

void run_listener(const ListenerOptions& options) {
    if (auto valid = validate_perch_id(options.id); !valid) {
        throw FatalError("Refusing to start the listener", valid.error());
    }
    ListenerState state;
    state.options = options;
    state.qivery_dir = ensure_qivery_dir();
    state.perch_dir = perch_path(options.id, options.parent);
    state.ready_file = ready_in(state.perch_dir);
    state.spool_dir = perch_path(options.id);
    const auto pid = platform::current_pid();
    const bool nested_psyche = options.psyche && options.parent.has_value();
    if (options.sink) {
        state.event_sink = options.sink;
    } else {
        state.event_sink = std::make_unique<StdoutSink>(options.id, options.psyche, options.event_pause);
    }
    if (options.terminate) state.terminate = options.terminate;

    const auto claim = claim_perch_lock(state, pid, take_handed_claim_value());
    if (claim.result == ClaimResult::refused) return end_listener(options, 1);
    if (!claim.claimed_before && another_listener_active(state, nested_psyche, pid)) {
        // The claim file must not name this listener: the next start checks the
        // earlier release's listener again.
        if (state.claim) std::ignore = platform::write_lock_text(*state.claim, "");
        return end_listener(options, 1);
    }
    // From READY on, an interrupt ends the listener in order (removing its ready
    // file), never mid-step.
    install_interrupt_flag(state);
    make_perch_files_private(state);
    // A ready file that a listener holding the claim finds is stale: whoever left
    // it no longer holds the claim. A hand-off child keeps its parent's.
    if (claim.result == ClaimResult::claimed || !path_exists(state.ready_file) || options.force) {
        claim_perch(state);
    }
    const auto session_id = session_id_for(options);
    const auto perch_state = choose_state(options, info_json_in(state.perch_dir));
    write_info_json(state, nested_psyche, pid, session_id, perch_state);
    record_project_history(options.id);
    // stdout is the agent's pipe: an agent that has gone must show up as a failed
    // write that the listener can answer, not as a signal that kills it.
    platform::ignore_broken_pipe();
    write_status_file(state, pid);
    if (deliver_startup_backlog(state)) {
        return end_listener(options, 0);
    }

    auto bound = bind_listener(options.id, state.poll_interval());
    if (!bound) {
        print_warning("Failed to bind: " + bound.error());
        return end_listener(options, 1);
    }
    state.listener.emplace(std::move(*bound));
    state.sink().bound(options.id);
    if (options.wake_timeout_secs) {
        constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
        auto secs = std::min(*options.wake_timeout_secs, kMaxSecs);
        state.wake_deadline = saturating_add(std::chrono::steady_clock::now(),
                                             std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000));
    }

    state.pulse_file = pulse_file_path(options.id);
    make_pulse_files_private(state.pulse_file);
    scan_pulses_at_startup(state);

    if (auto dir = platform::current_dir()) {
        state.note_base = std::move(*dir);
    }
    state.started_at = std::chrono::system_clock::now();
    state.sink().listening();
    run_wait_loop(state);
}

}  // namespace qiv
