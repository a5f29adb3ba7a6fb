/*
 * Checks command-line values, ends a perch's running listener on behalf of a new one, and lays out
 * text by characters instead of bytes. The argument checks print nothing and return usage errors
 * for the caller to pass on, whereas take_over, unusable_home and no_such_perch write to stderr
 * themselves and give an exit status. An empty optional from take_over or unusable_home means that
 * the command may go on.
 */
#include "cli/common.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/utf8.h"
#include "cli/stop_request.h"
#include "operator/views.h"
#include "perch/claim.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "store/registry.h"
#include "perch/layout.h"

namespace qiv::cli {

// Accepts digits only and the whole text: for 12x the conversion stops at the x, end is not the
// end of the text, and the value is refused. Signs and leading spaces are refused as well.
Checked<std::uint64_t> parse_unsigned(std::string_view flag, const std::string& text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Tested first, so that a number too large gets its own message instead of being called no
    // number.
    if (ec == std::errc::result_out_of_range) {
        return usage(std::string(flag) + " value '" + text + "' is out of range");
    }
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return usage(std::string(flag) + " expects a non-negative whole number, got '" + text + "'");
    }
    return value;
}

// Works like parse_unsigned but lets a leading minus through: -5 is accepted, +5 is not.
Checked<std::int64_t> parse_signed(std::string_view flag, const std::string& text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return usage(std::string(flag) + " value '" + text + "' is out of range");
    }
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return usage(std::string(flag) + " expects a whole number, got '" + text + "'");
    }
    return value;
}

Checked<void> check_id(std::string_view what, const std::string& id) {
    if (auto valid = validate_perch_id(id); !valid) {
        return usage(std::string(what) + ": " + valid.error());
    }
    return {};
}

Checked<void> check_body(std::string_view what, std::string_view text) {
    if (is_blank(text)) {
        return usage(std::string(what) + " is empty: there is nothing to deliver");
    }
    return {};
}

// A remote id is parsed only to learn whether it is well formed; the result is dropped and callers
// have to parse it again.
Checked<void> check_target(std::string_view what, const std::string& id) {
    if (!is_remote_id(id)) return check_id(what, id);
    if (auto remote = parse_remote_id(id); !remote) return usage(std::string(what) + ": " + remote.error());
    return {};
}

// Asks the status snapshot first and accepts a pid only from a perch whose listener is alive. An
// empty result does not prove that no listener runs, only that none could be named.
std::optional<std::uint32_t> holder_pid(const std::string& id) {
    auto snapshot = operator_view::gather_status(id);
    for (const auto& perch : snapshot.perches) {
        if (perch.listener == operator_view::ListenerLiveness::alive && perch.pid) return perch.pid;
    }
    // A registry row without a perch directory (a listener whose directory was
    // removed under it) still names the process, while the perch is claimed.
    if (!operator_view::registered(id)) return std::nullopt;
    const auto home = operator_view::home_path();
    auto pid = lookup_pid(id, layout::qivery(home));
    // The registry may still hold the pid of a process that has gone, so it counts only once
    // listener_runs confirms it.
    if (pid && listener_runs(home, id, {pid})) return pid;
    return std::nullopt;
}

bool listener_has_ended(const std::string& id, std::optional<std::uint32_t> pid) {
    return !listener_runs(operator_view::home_path(), id, {pid});
}

namespace {

// Keep this in seconds: the message in take_over prints count() followed by "s", so the same wait
// in milliseconds would read as 10000 s.
constexpr auto kTakeOverWait = std::chrono::seconds(10);

}  // namespace

// Returns nothing when no other listener stands in the way, and an exit status when the command
// must stop. It only gets the old listener to end; claiming the perch is left to the caller.
std::optional<int> take_over(const std::string& id) {
    if (!operator_view::live_listener(id)) return std::nullopt;
    const auto pid = holder_pid(id);
    // This process may itself be the holder, and would then wait for its own end.
    if (pid && *pid == platform::current_pid()) return std::nullopt;
    const std::string who = id + "'s listener" + (pid ? " (pid " + std::to_string(*pid) + ")" : "");
    const auto request = ask_listener_to_stop(id, pid, kTakeOverWait);
    switch (request.end) {
        case StopRequest::End::not_written:
            write_stderr_line("qiv: cannot ask " + who + " to end: cannot create " + display_path(request.stop_file) +
                              ": " + request.error);
            return kExitFailure;
        case StopRequest::End::took_it:
        case StopRequest::End::ended_anyway:
            write_stderr_line("qiv: " + who + " has ended; taking the perch over");
            return std::nullopt;
        case StopRequest::End::asked:
        case StopRequest::End::still_running: break;
    }
    // Withdrawn, so that it cannot end this perch's next listener instead.
    remove_file_quietly(request.stop_file);
    write_stderr_line("qiv: " + who + " did not end within " + std::to_string(kTakeOverWait.count()) +
                      " s; the perch was not taken over");
    return kExitFailure;
}

std::optional<int> unusable_home() {
    auto problem = home_problem(operator_view::home_path());
    if (!problem) return std::nullopt;
    write_stderr_line("qiv: " + *problem);
    return kExitFailure;
}

int no_such_perch(const std::string& id) {
    write_stderr_line("qiv: " + operator_view::no_perch_text(id));
    return kExitFailure;
}

CLI::Option* add_quiet_flag(CLI::App* cmd, bool& quiet) {
    return cmd->add_flag("-q,--quiet", quiet, "Print nothing on success (errors and warnings still go to stderr)");
}

std::string environment_help() {
    return "Environment:\n"
           "  YRN_HOME          The home holding every perch (default: $LOCALAPPDATA/yrn, else\n"
           "                    $XDG_DATA_HOME/yrn or ~/.local/share/yrn; on Windows\n"
           "                    %LOCALAPPDATA%\\yrn or %USERPROFILE%\\AppData\\Local\\yrn)\n"
           "  QIV_SESSION_ID    Session id a listener records when --session-id is not given\n"
           "  YRN_TRACE         Set (and not 0) to trace a listener's work on stderr\n"
           "\n"
           "Exit status: 0 success, 1 failure, 2 usage error.";
}

// Counts the bytes that do not have the form 10xxxxxx, which is one per character in valid UTF-8:
// é is C3 A9 and counts as 1. Wide characters also count as 1, so columns holding them can still
// be uneven.
std::size_t text_width(std::string_view text) {
    std::size_t width = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++width;
    }
    return width;
}

// Never cuts: a text already as wide as width or wider comes back unchanged.
std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    for (std::size_t have = text_width(text); have < width; ++have) out.push_back(' ');
    return out;
}

// Replaces each line break or tab with one space, so the text keeps its width, and cuts only what
// is too wide. The dots are part of the width: for 10, seven characters are kept and three dots
// added. A text that must be cut to a width below 3 still becomes three dots.
std::string shorten(std::string_view text, std::size_t width) {
    std::string flat;
    for (char c : text) flat.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
    if (text_width(flat) <= width) return flat;
    std::string out;
    std::size_t taken = 0;
    std::size_t pos = 0;
    while (pos < flat.size() && taken + 3 < width) {
        std::size_t start = pos;
        // On a byte that does not decode, steps on by exactly one, so the loop always advances and
        // the byte is copied as it is. Valid characters are copied whole, never split.
        if (!decode_utf8(flat, pos)) pos = start + 1;
        out.append(flat, start, pos - start);
        ++taken;
    }
    return out + "...";
}

}  // namespace qiv::cli
