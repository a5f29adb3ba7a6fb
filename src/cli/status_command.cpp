// qiv status [ID]: every perch at a glance, or one perch in full. Only reads.
#include <algorithm>
#include <memory>
#include <vector>

#include "cli/common.h"
#include "operator/views.h"
#include "perch/home.h"
#include "platform/console.h"

namespace qiv::cli {
namespace {

using operator_view::ListenerLiveness;
using operator_view::PerchStatus;
using operator_view::SpoolSummary;

struct StatusArgs {
    std::string id;
    bool json = false;
    CLI::Option* id_opt = nullptr;
};

std::string or_dash(const std::optional<std::string>& text) { return text && !text->empty() ? *text : "-"; }

std::string pid_text(const PerchStatus& perch) {
    if (perch.pid) return std::to_string(*perch.pid);
    return or_dash(perch.pid_mark);
}

std::string agent_text(const PerchStatus& perch) {
    if (perch.listener != ListenerLiveness::alive) return "-";
    return perch.idle ? "idle" : "busy";
}

std::string waiting_text(const SpoolSummary& spool) {
    switch (spool.state) {
        case SpoolSummary::State::locked: return "locked";
        case SpoolSummary::State::unreadable: return "corrupt";
        default: return std::to_string(spool.waiting);
    }
}

std::string next_text(const PerchStatus& perch) {
    if (perch.pulses.empty()) return "-";
    const auto& next = perch.pulses.front();
    return next.time + " " + shorten(next.message, 40);
}

/// Rows of cells, each column as wide as its widest cell, two spaces between.
void print_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], text_width(row[i]));
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += i + 1 == row.size() ? row[i] : pad_right(row[i], widths[i]) + "  ";
        }
        write_stdout_line(line);
    }
}

/// One line on the machine's relay: whether it runs and is connected, what waits
/// in its outbox, and its last error.
void print_relay(const operator_view::RelayView& relay) {
    std::string line = "relay: ";
    if (relay.running) {
        const auto& status = *relay.status;
        line += status.machine + ", " + relay::connection_state_text(status.state) + " " +
                (status.state == relay::ConnectionState::connected ? "to " : "") + status.server + " (pid " +
                std::to_string(status.pid) + ", since " + status.since + ")";
    } else if (relay.status) {
        line += "not running (last ran as " + relay.status->machine + ", pid " + std::to_string(relay.status->pid) + ")";
    } else {
        line += "not running";
    }
    line += "; outbox: " + waiting_text(relay.outbox) + " waiting";
    if (relay.status && !relay.status->last_error.empty()) {
        line += "; last error: " + relay.status->last_error + " (" + relay.status->last_error_at + ")";
    }
    write_stdout_line(line);
}

void print_overview(const operator_view::StatusReport& report) {
    if (report.perches.empty()) {
        write_stdout_line("No perches under " + display_path(report.home) + ".");
        if (report.relay) print_relay(*report.relay);
        return;
    }
    std::vector<std::vector<std::string>> rows{
        {"ID", "KIND", "STATE", "MODE", "PID", "LISTENER", "SINCE", "ADDRESS", "AGENT", "WAITING", "PULSES", "NEXT PULSE"}};
    for (const auto& perch : report.perches) {
        rows.push_back({perch.id, perch.kind, or_dash(perch.state), or_dash(perch.mode), pid_text(perch),
                        operator_view::liveness_text(perch.listener), or_dash(perch.started), or_dash(perch.address),
                        agent_text(perch), waiting_text(perch.spool), std::to_string(perch.pulses.size()),
                        next_text(perch)});
    }
    print_table(rows);
    if (report.registry_error) write_stdout_line("(registry unreadable: " + *report.registry_error + ")");
    if (report.relay) print_relay(*report.relay);
}

void print_detail(const PerchStatus& perch) {
    std::string kind = perch.kind + (perch.parent ? " under " + *perch.parent : "");
    write_stdout_line(perch.id + " (" + kind + ")");
    auto field = [](std::string_view name, const std::string& value) {
        write_stdout_line("  " + pad_right(std::string(name) + ":", 11) + value);
    };
    field("directory", display_path(perch.dir));
    if (perch.record_error) field("record", "info.json unreadable: " + *perch.record_error);
    field("state", or_dash(perch.state) + ", mode " + or_dash(perch.mode));
    std::string listener = operator_view::liveness_text(perch.listener);
    if (perch.pid || perch.pid_mark) listener = "pid " + pid_text(perch) + ", " + listener;
    if (perch.started) listener += ", since " + *perch.started;
    field("listener", listener);
    field("session", or_dash(perch.session_id));
    field("address", or_dash(perch.address));
    field("agent", agent_text(perch));
    if (perch.stop_requested) field("stop", "a stop request is waiting");
    std::string spool;
    switch (perch.spool.state) {
        case SpoolSummary::State::absent: spool = "none yet (0 waiting)"; break;
        case SpoolSummary::State::ok:
            spool = std::to_string(perch.spool.waiting) + " waiting (" + std::to_string(perch.spool.deferred) +
                    " deferred)";
            break;
        case SpoolSummary::State::locked: spool = "locked: " + perch.spool.error; break;
        case SpoolSummary::State::unreadable: spool = "corrupt or unreadable: " + perch.spool.error; break;
    }
    field("spool", spool);
    field("pulses", std::to_string(perch.pulses.size()) + " pending");
    for (const auto& pulse : perch.pulses) {
        write_stdout_line("    " + std::to_string(pulse.number) + "  " + pulse.time + "  " + shorten(pulse.message, 200));
    }
    field("projects", perch.project_history.empty() ? "none recorded" : "");
    for (const auto& entry : perch.project_history) {
        if (entry.is_string()) {
            write_stdout_line("    " + entry.get<std::string>());
            continue;
        }
        if (!entry.is_object()) continue;
        auto text = [&](const char* key) {
            auto it = entry.find(key);
            return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string line = "    " + text("name");
        if (!text("branch").empty()) line += " (" + text("branch") + ")";
        line += "  first seen " + text("first_seen") + ", last seen " + text("last_seen");
        write_stdout_line(line);
    }
}

}  // namespace

Command add_status_command(CLI::App& app) {
    auto args = std::make_shared<StatusArgs>();
    CLI::App* cmd = app.add_subcommand(
        "status",
        "Show every perch under the home, flat and nested, one line each: kind, state and mode,\n"
        "the listener's pid and whether it is alive, since when, its TCP address, whether the\n"
        "agent is idle or busy, messages waiting, pulses pending and the next one. With ID, that\n"
        "perch alone in full, with every pending pulse and its project history. Only reads: it\n"
        "creates no file, directory or database row.");
    args->id_opt = cmd->add_option("ID", args->id, "Show only this perch, in full");
    cmd->add_flag("--json", args->json, "Print one JSON document instead, for scripts");
    cmd->footer(
        "Columns: LISTENER is alive, dead (recorded pid not running) or none; AGENT is idle or\n"
        "busy while a listener runs; WAITING is a count, or locked / corrupt when the spool\n"
        "cannot be read.\n\n"
        "Examples:\n  qiv status\n  qiv status lead --json\n\n" +
        environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       const bool one = args->id_opt->count() > 0;
                       if (one) {
                           if (auto ok = check_id("ID", args->id); !ok) return std::unexpected(ok.error());
                       }
                       auto report = one ? operator_view::gather_status(args->id) : operator_view::gather_status();
                       if (one && report.perches.empty()) {
                           write_stderr_line("qiv: no perch " + args->id + " under " + display_path(report.home));
                           return kExitFailure;
                       }
                       if (args->json) {
                           write_stdout_line(operator_view::to_json(report).dump(2, ' ', false,
                                                                                 nlohmann::json::error_handler_t::replace));
                       } else if (one) {
                           for (std::size_t i = 0; i < report.perches.size(); ++i) {
                               if (i > 0) write_stdout_line("");
                               print_detail(report.perches[i]);
                           }
                       } else {
                           print_overview(report);
                       }
                       return 0;
                   }};
}

}  // namespace qiv::cli
