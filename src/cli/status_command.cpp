// qiv status [ID]: every perch at a glance, or one perch in full. Only reads.
#include <algorithm>
#include <memory>
#include <vector>

#include "base/utf8.h"
#include "cli/common.h"
#include "operator/views.h"
#include "perch/home.h"
#include "platform/console.h"
#include "platform/timestamp.h"
#include "pulses/pulses.h"

namespace qiv::cli {
namespace {

using operator_view::ListenerLiveness;
using operator_view::PerchStatus;
using operator_view::SpoolSummary;

// The options are bound to these fields by address, so the struct sits behind a shared_ptr that
// the command's closure also holds. id_opt tells an ID that was not given from one given as an
// empty string.
struct StatusArgs {
    std::string id;
    bool json = false;
    bool wide = false;
    CLI::Option* id_opt = nullptr;
};

/// The default table fits a terminal; --wide shows every column, however wide.
enum class TableWidth { narrow, wide };

/// The narrow table stays within this many columns.
constexpr std::size_t kTableColumns = 100;
/// The narrow table's ID column; longer ids are cut.
constexpr std::size_t kNarrowIdColumn = 24;

// A missing value and an empty one look the same: both give "-", so the cell is never blank.
std::string or_dash(const std::optional<std::string>& text) { return text && !text->empty() ? *text : "-"; }

std::string pid_text(const PerchStatus& perch) { return perch.pid ? std::to_string(*perch.pid) : "-"; }

// The epoch wins because it can be put into local time. The recorded text is the fallback and is
// shown as it stands.
std::string since_text(const PerchStatus& perch) {
    if (perch.started_epoch) return zoned_time_text(*perch.started_epoch);
    return or_dash(perch.started);
}

// The idle flag counts only while the listener is alive. In any other state it would describe an
// agent nobody is listening for, so the cell is "-".
std::string agent_text(const PerchStatus& perch) {
    if (perch.listener != ListenerLiveness::alive) return "-";
    return perch.idle ? "idle" : "busy";
}

/// "lead, 3 held, released from 08:40:00 PST": each sender over its budget for the perch.
std::string throttled_text(const SpoolSummary& spool) {
    // The separator goes in front of an entry and only once there is text, so two senders give "a,
    // 3 held, released from ...; b, 1 held, released from ..." with nothing trailing.
    std::string text;
    for (const auto& pair : spool.throttled) {
        text += (text.empty() ? "" : "; ") + pair.from + ", " + std::to_string(pair.held) + " held, released from " +
                zoned_time_text(pair.release_at);
    }
    return text;
}

// A spool that cannot be read shows the reason instead of a count, since a number there would look
// like a real one. The other states, absent among them, fall to the default and show the count: 5
// waiting with 3 of them held from lead gives "5 (throttled: lead, 3 held, released from ...)".
std::string waiting_text(const SpoolSummary& spool) {
    switch (spool.state) {
        case SpoolSummary::State::locked: return "locked";
        case SpoolSummary::State::disk_full: return "disk full";
        case SpoolSummary::State::corrupt: return "corrupt";
        case SpoolSummary::State::unreadable: return "unreadable";
        default:
            if (!spool.throttled.empty()) return std::to_string(spool.waiting) + " (throttled: " + throttled_text(spool) + ")";
            return std::to_string(spool.waiting);
    }
}

// The first pulse is taken as the next one due, so this relies on perch.pulses being in due order.
std::string next_text(const PerchStatus& perch, TableWidth width) {
    if (perch.pulses.empty()) return "-";
    const PulseEntry& next = perch.pulses.front().entry;
    if (width == TableWidth::narrow) {
        // The seconds and the series are for --wide, --json and alarm --list; the
        // table cuts the message to what room is left.
        return zoned_time_text(next.epoch, ShownSeconds::no) + " " + shorten(next.message, kTableColumns);
    }
    // The wide form keeps the seconds and puts the series in parentheses, but only for a pulse
    // that repeats.
    std::string text = zoned_time_text(next.epoch) + " ";
    if (next.repeat) text += "(" + series_text(next) + ") ";
    // Whole, on one line: --wide promises every column however wide it gets.
    return text + shorten(next.message, std::string::npos);
}

/// At most `width` characters: cut with "..." where there is room for it.
std::string fit(std::string_view text, std::size_t width) {
    if (text_width(text) <= width) return std::string(text);
    // Three columns or fewer have no room for a character beside the dots, so the text is cut
    // plainly below: "abcdef" at width 3 gives "abc", not "...". Width 0 gives an empty string.
    if (width > 3) return shorten(text, width);
    std::string out;
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < width && pos < text.size(); ++taken) {
        std::size_t start = pos;
        // When the bytes at pos do not decode, one byte is taken as one character. That keeps the
        // loop moving forward, and no character is split in the middle.
        if (!decode_utf8(text, pos)) pos = start + 1;
        out.append(text, start, pos - start);
    }
    return out;
}

/// Rows of cells, each column as wide as its widest cell, two spaces between; with
/// a bound, the last column is cut so that no line is wider.
void print_table(const std::vector<std::vector<std::string>>& rows, std::optional<std::size_t> bound) {
    // Two passes are needed: no line can be padded until the widest cell of each column is known.
    // Widths are measured with text_width and not in bytes, so ids and messages beyond ASCII still
    // line up.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length. The list only grows, and a new column starts at 0.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], text_width(row[i]));
    }
    for (const auto& row : rows) {
        std::string line;
        std::size_t used = 0;
        // All cells but the last are padded. Writing the test as i + 1 < size keeps an empty row
        // from wrapping the unsigned size below zero.
        for (std::size_t i = 0; i + 1 < row.size(); ++i) {
            line += pad_right(row[i], widths[i]) + "  ";
            used += widths[i] + 2;
        }
        // The last cell gets what the others leave: with a bound of 100 and 70 used, it is cut to
        // 30. The comparison comes first because the subtraction is unsigned and would wrap to a
        // huge width once used passes the bound.
        if (!row.empty()) line += bound ? fit(row.back(), *bound > used ? *bound - used : 0) : row.back();
        while (!line.empty() && line.back() == ' ') line.pop_back();
        write_stdout_line(line);
    }
}

/// A time the relay wrote, in local time with the zone's real abbreviation.
std::string written_time_text(const std::string& text) {
    // Text that does not parse as a time is shown unchanged, so an odd value stays visible.
    if (auto epoch = parse_written_time(text)) return zoned_time_text(*epoch);
    return text;
}

/// What the outbox holds: the rows that wait to go, and those held back for good,
/// each named (a few; --json lists them all).
std::string outbox_text(const operator_view::RelayView& relay) {
    constexpr std::size_t kHeldNamed = 3;
    const auto& outbox = relay.outbox;
    // The split into waiting and held back makes sense only when the outbox could be read and
    // holds something back. Otherwise waiting_text already says all there is.
    if (outbox.state != SpoolSummary::State::ok || outbox.deferred == 0) return waiting_text(outbox) + " waiting";
    // The waiting count includes the deferred rows, so they are taken off first: 5 waiting with 2
    // deferred reads "3 waiting, 2 held back".
    std::string text = std::to_string(outbox.waiting - outbox.deferred) + " waiting, " +
                       std::to_string(outbox.deferred) + " held back";
    // The first named row opens the parenthesis that the return closes, so both depend on
    // relay.held not being empty.
    for (std::size_t i = 0; i < relay.held.size() && i < kHeldNamed; ++i) {
        const auto& held = relay.held[i];
        text += (i == 0 ? " (" : "; ");
        text += "row " + std::to_string(held.row) + " for " + (held.target.empty() ? "no target" : held.target) +
                (held.reason ? ": " + *held.reason : "");
    }
    // With 5 rows held, three are named and the line goes on with "2 more".
    if (relay.held.size() > kHeldNamed) {
        text += "; " + std::to_string(relay.held.size() - kHeldNamed) + " more in qiv status --json";
    }
    return relay.held.empty() ? text : text + ")";
}

/// One line on the machine's relay: whether it runs and is connected, what waits
/// in its outbox and what it holds back, and its last error.
void print_relay(const operator_view::RelayView& relay) {
    std::string line = "relay: ";
    if (relay.running) {
        // A running relay must come with a status: it is dereferenced here without a test, so
        // whoever fills the view has to keep the two together.
        const auto& status = *relay.status;
        line += status.machine + ", " + relay::connection_state_text(status.state) + " " +
                (status.state == relay::ConnectionState::connected ? "to " : "") + status.server + " (pid " +
                std::to_string(status.pid) + ", since " + written_time_text(status.since) + ")";
    } else if (relay.status) {
        // A status without a running relay is what its last run left behind, hence the past tense
        // and no connection state.
        line += "not running (last ran as " + relay.status->machine + ", pid " + std::to_string(relay.status->pid) + ")";
    } else {
        line += "not running";
    }
    line += "; outbox: " + outbox_text(relay);
    // This depends on the status alone, so the last error of a relay that has ended is shown too.
    if (relay.status && !relay.status->last_error.empty()) {
        line += "; last error: " + relay.status->last_error + " (" + written_time_text(relay.status->last_error_at) + ")";
    }
    write_stdout_line(line);
}

void print_overview(const operator_view::StatusReport& report, TableWidth width) {
    const bool wide = width == TableWidth::wide;
    // With no perches there is no header either. The relay line still follows, because the relay
    // belongs to the machine and not to a perch.
    if (report.perches.empty()) {
        write_stdout_line("No perches under " + display_path(report.home) + ".");
        if (report.relay) print_relay(*report.relay);
        return;
    }
    std::vector<std::vector<std::string>> rows;
    // Each header must match its row below in order and number of cells, so a new column goes into
    // both lists. NEXT PULSE has to stay last, as print_table cuts only the last column.
    if (wide) {
        rows.push_back({"ID", "KIND", "STATE", "MODE", "PID", "LISTENER", "SINCE", "ADDRESS", "AGENT", "WAITING",
                        "PULSES", "NEXT PULSE"});
    } else {
        rows.push_back({"ID", "LISTENER", "PID", "AGENT", "WAITING", "PULSES", "NEXT PULSE"});
    }
    for (const auto& perch : report.perches) {
        const std::string liveness = operator_view::liveness_text(perch.listener);
        if (wide) {
            rows.push_back({perch.id, perch.kind, or_dash(perch.state), or_dash(perch.mode), pid_text(perch), liveness,
                            since_text(perch), or_dash(perch.address), agent_text(perch), waiting_text(perch.spool),
                            std::to_string(perch.pulses.size()), next_text(perch, width)});
        } else {
            // The id is cut before the widths are measured. One long id would otherwise widen the
            // column for every row and take the room from the pulse message.
            rows.push_back({fit(perch.id, kNarrowIdColumn), liveness, pid_text(perch), agent_text(perch),
                            waiting_text(perch.spool), std::to_string(perch.pulses.size()), next_text(perch, width)});
        }
    }
    // Without a bound print_table cuts nothing, which is what --wide promises.
    print_table(rows, wide ? std::nullopt : std::optional<std::size_t>(kTableColumns));
    if (report.registry_error) write_stdout_line("(registry unreadable: " + *report.registry_error + ")");
    if (report.relay) print_relay(*report.relay);
}

void print_detail(const PerchStatus& perch) {
    std::string kind = perch.kind + (perch.parent ? " under " + *perch.parent : "");
    write_stdout_line(perch.id + " (" + kind + ")");
    auto field = [](std::string_view name, const std::string& value) {
        // The longest label, "directory:", takes 10 characters, so 11 leaves one space before the
        // value. A longer label needs a larger number here.
        write_stdout_line("  " + pad_right(std::string(name) + ":", 11) + value);
    };
    field("directory", display_path(perch.dir) + (path_exists(perch.dir) ? "" : " (not made yet)"));
    if (perch.record_error) field("record", "info.json unreadable: " + *perch.record_error);
    field("state", or_dash(perch.state) + ", mode " + or_dash(perch.mode));
    std::string listener = operator_view::liveness_text(perch.listener);
    // The parts are put together around the liveness word, as in "pid 4120, alive, since ...".
    // Without a pid or a start time that part is left out.
    if (perch.pid) listener = "pid " + pid_text(perch) + ", " + listener;
    if (auto since = operator_view::started_text(perch)) listener += ", since " + *since;
    field("listener", listener);
    field("session", or_dash(perch.session_id));
    field("address", or_dash(perch.address));
    field("agent", agent_text(perch));
    if (perch.stop_requested) field("stop", "a stop request is waiting");
    std::string spool;
    // Failures carry the spool's error text here, where the table has room only for a word, and a
    // spool that does not exist yet is told apart from an empty one. There is no default, so a new
    // state needs its own case or the field stays blank.
    switch (perch.spool.state) {
        case SpoolSummary::State::absent: spool = "none yet (0 waiting)"; break;
        case SpoolSummary::State::ok:
            spool = std::to_string(perch.spool.waiting) + " waiting (" + std::to_string(perch.spool.deferred) +
                    " deferred)";
            if (!perch.spool.throttled.empty()) spool += "; throttled: " + throttled_text(perch.spool);
            break;
        case SpoolSummary::State::locked: spool = "locked: " + perch.spool.error; break;
        case SpoolSummary::State::disk_full:
        case SpoolSummary::State::unreadable: spool = "unreadable: " + perch.spool.error; break;
        case SpoolSummary::State::corrupt: spool = "corrupt: " + perch.spool.error; break;
    }
    field("spool", spool);
    field("pulses", std::to_string(perch.pulses.size()) + " pending");
    for (const auto& pulse : perch.pulses) {
        const std::string series = series_text(pulse.entry);
        // The number shown is the one the pulse carries, not its place in this loop. Messages are
        // cut at 200 so that a long one does not flood the screen.
        write_stdout_line("    " + std::to_string(pulse.number) + "  " + pulse.time + "  " +
                          (series.empty() ? "" : "(" + series + ")  ") + shorten(pulse.entry.message, 200));
    }
    // With a history the value stays empty, and the entries follow on lines of their own.
    field("projects", perch.project_history.empty() ? "none recorded" : "");
    for (const auto& entry : perch.project_history) {
        // An entry is either a plain string, printed as it is, or an object with named fields.
        // Other JSON types are skipped.
        if (entry.is_string()) {
            write_stdout_line("    " + entry.get<std::string>());
            continue;
        }
        if (!entry.is_object()) continue;
        // A key that is missing or not a string reads as empty, so a malformed entry cannot make
        // get throw and end the command.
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

// This only declares the command. The work is in the returned closure, which runs after parsing,
// when args has been filled.
Command add_status_command(CLI::App& app) {
    auto args = std::make_shared<StatusArgs>();
    CLI::App* cmd = app.add_subcommand(
        "status",
        "Show every perch under the home, flat and nested, one line each within 100 columns:\n"
        "whether its listener runs and its pid, whether the agent is idle or busy, messages\n"
        "waiting, pulses pending and the next one. --wide adds kind, state and mode, since when\n"
        "the listener runs and its TCP address. With ID, that perch alone in full, with every\n"
        "pending pulse and its project history. Only reads: it creates no file, directory or\n"
        "database row.");
    args->id_opt = cmd->add_option("ID", args->id, "Show only this perch, in full");
    cmd->add_flag("--json", args->json, "Print one JSON document instead, for scripts (times in ISO 8601)");
    cmd->add_flag("--wide", args->wide, "Every column, however wide the table gets");
    cmd->footer(
        "Columns: LISTENER is alive, stopped (it ended in order), dead (its process vanished\n"
        "without ending) or none; AGENT is idle or busy while a listener runs; WAITING is a\n"
        "count, or why the spool cannot be read: locked, disk full, corrupt or unreadable.\n"
        "Times are local, with the zone's abbreviation. --json gives idle as null where no\n"
        "listener runs. An ID with no perch is an error (exit 1), as in qiv peek.\n\n"
        "Examples:\n  qiv status\n  qiv status --wide\n  qiv status lead --json\n\n" +
        environment_help());
    return Command{cmd, [args]() -> Checked<int> {
                       // Counting the option instead of testing for an empty id sends an ID given
                       // as "" to check_id, where it would otherwise pass for a request to show
                       // everything.
                       const bool one = args->id_opt->count() > 0;
                       if (one) {
                           if (auto ok = check_id("ID", args->id); !ok) return std::unexpected(ok.error());
                       }
                       make_shared_entries_private(operator_view::home_path());
                       auto report = one ? operator_view::gather_status(args->id) : operator_view::gather_status();
                       // This comes before the test for no perches, so a home that cannot be used
                       // is not reported as an unknown ID.
                       if (report.home_error) {
                           write_stderr_line("qiv: " + *report.home_error);
                           return kExitFailure;
                       }
                       // Tested ahead of the output forms, so an unknown ID fails with --json as
                       // well and prints no empty document.
                       if (one && report.perches.empty()) return no_such_perch(args->id);
                       if (args->json) {
                           // With the replace handler, bytes that are not valid UTF-8 become the
                           // replacement character. The default handler would throw on them and a
                           // script would get no document.
                           write_stdout_line(operator_view::to_json(report).dump(2, ' ', false,
                                                                                 nlohmann::json::error_handler_t::replace));
                       } else if (one) {
                           // The report is a list even for one ID, so each perch in it is printed,
                           // with a blank line between two.
                           for (std::size_t i = 0; i < report.perches.size(); ++i) {
                               if (i > 0) write_stdout_line("");
                               print_detail(report.perches[i]);
                           }
                       } else {
                           // --wide matters only here: --json and a given ID are handled before
                           // it.
                           print_overview(report, args->wide ? TableWidth::wide : TableWidth::narrow);
                       }
                       return 0;
                   }};
}

}  // namespace qiv::cli
