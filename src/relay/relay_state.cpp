/*
 * Keeps the running relay's status in memory and writes it out as the status file. Each change is
 * made under mutex_ and sets dirty_; write_status() clears that flag, takes a snapshot() and
 * writes it. Rows that can't be published go through hold(), which records them both here and in
 * the outbox, and holds() answers from the list here.
 */
#include "relay/relay.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "perch/home.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/timestamp.h"

namespace qiv::relay {

// The state stays at its default, connecting, so since starts out as the time this object was
// made.
RelayState::RelayState(std::string machine, std::string server) {
    status_.machine = std::move(machine);
    status_.server = std::move(server);
    status_.pid = platform::current_pid();
    status_.since = iso_local_time(wall_clock_secs());
}

void RelayState::set_connection(ConnectionState state) {
    std::lock_guard lock(mutex_);
    // A repeated state leaves since alone, so it keeps the time the state was first entered.
    if (status_.state == state) return;
    const ConnectionState was = status_.state;
    status_.state = state;
    status_.since = iso_local_time(wall_clock_secs());
    dirty_ = true;
    trace_line("[RELAY] " + connection_state_text(state) + " (" + status_.server + ")");
    if (state == ConnectionState::connected) {
        write_stderr_line(ever_connected_ ? "relay: connected again to " + status_.server
                                          : "relay: " + status_.machine + " connected to " + status_.server);
        ever_connected_ = true;
        // Lets say_trouble() speak once more in the next outage; until then it prints only its
        // first text.
        trouble_said_ = false;
    } else if (state == ConnectionState::disconnected && was == ConnectionState::connected) {
        write_stderr_line("relay: lost the connection to " + status_.server + "; reconnecting");
    }
}

void RelayState::say_trouble(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (trouble_said_) return;
    trouble_said_ = true;
    write_stderr_line("relay: " + text + "; trying again (qiv status shows the last error)");
}

void RelayState::add_machines(const std::vector<std::string>& machines) {
    std::lock_guard lock(mutex_);
    // The first call marks the status dirty even with an empty list, because "asked, none found"
    // differs from "not asked yet".
    const bool fresh = !status_.machines;
    auto& known = fresh ? status_.machines.emplace() : *status_.machines;
    const auto before = known.size();
    known.insert(known.end(), machines.begin(), machines.end());
    std::ranges::sort(known);
    known.erase(std::unique(known.begin(), known.end()), known.end());
    // Nothing known is ever removed, so the size alone shows a change: {a, c} plus {b, c} becomes
    // {a, b, c}, 3 against 2.
    if (fresh || known.size() != before) dirty_ = true;
}

void RelayState::record_error(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        status_.last_error = text;
        status_.last_error_at = iso_local_time(wall_clock_secs());
        dirty_ = true;
    }
    trace_line("[RELAY] error: " + text);
}

void RelayState::hold(const OutboxRow& row, const std::string& reason) {
    const std::string target = row.target.empty() ? "no target" : row.target;
    {
        std::lock_guard lock(mutex_);
        // Holding the same row again replaces its entry, so the newest reason stands.
        std::erase_if(status_.held, [&](const HeldRow& held) { return held.row == row.id; });
        status_.held.push_back(HeldRow{row.id, row.created_at, row.target, reason});
        dirty_ = true;
    }
    // record_error() locks mutex_ itself, so the block above has to release it first.
    record_error("outbox row " + std::to_string(row.id) + " for " + target + " held back: " + reason);
    if (auto marked = hold_back(row.id); !marked) {
        // This run skips it all the same; the next one meets it again and holds it again.
        record_error("outbox row " + std::to_string(row.id) + " held back by this run only: " +
                     marked.error().message);
    }
}

bool RelayState::holds(std::int64_t row) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(status_.held, [&](const HeldRow& held) { return held.row == row; });
}

// Brings back the reasons from an earlier status for rows the outbox still holds. Id and creation
// second must both match, since a recreated outbox reuses ids.
void RelayState::carry_held(const std::vector<HeldRow>& earlier, const std::vector<OutboxRow>& still_held) {
    std::lock_guard lock(mutex_);
    for (const OutboxRow& row : still_held) {
        auto known = std::ranges::find_if(
            earlier, [&](const HeldRow& held) { return held.row == row.id && held.created_at == row.created_at; });
        if (known == earlier.end()) continue;  // held by a release that gave no reason
        status_.held.push_back(*known);
    }
    dirty_ = true;
}

void RelayState::saw_machine(const std::string& machine) {
    {
        std::lock_guard lock(mutex_);
        // The search relies on the sorted order add_machines() keeps. Before the first list exists
        // the machine is ignored, so one sender isn't taken for the whole list.
        if (!status_.machines || std::ranges::binary_search(*status_.machines, machine)) return;
    }
    add_machines({machine});
}

RelayStatus RelayState::snapshot() const {
    std::lock_guard lock(mutex_);
    RelayStatus status = status_;
    status.published = published_.load();
    status.delivered = delivered_.load();
    return status;
}

void RelayState::write_status(bool force) {
    // The flag is cleared before the snapshot, so a change made during the write sets it again and
    // is written next time. The exchange comes first so that a forced write clears it too.
    if (!dirty_.exchange(false) && !force) return;
    try {
        if (auto dir = ensure_relay_dir(); dir) {
            (void)write_file(relay_status_path(home_dir()), relay_status_json(snapshot()));
        }
    } catch (const std::exception& error) {
        // The file only advertises; the home gone is said in the trace.
        trace_line(std::string("[RELAY] status file not written: ") + error.what());
    }
}

}  // namespace qiv::relay
