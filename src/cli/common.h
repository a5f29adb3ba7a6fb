// What the qiv commands share: the usage-error value, argument checks, the exit
// codes and the shape every command registers itself in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/version.h"

namespace qiv::cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
/// qiv send --wait-reply: the answer did not come in time.
inline constexpr int kExitNoReply = 3;

/// A usage problem, worded for the one stderr line.
struct Usage {
    std::string what;
};

template <class T>
using Checked = std::expected<T, Usage>;

inline std::unexpected<Usage> usage(std::string what) { return std::unexpected(Usage{std::move(what)}); }

Checked<std::uint64_t> parse_unsigned(std::string_view flag, const std::string& text);
Checked<std::int64_t> parse_signed(std::string_view flag, const std::string& text);
/// The perch id rules, worded as a usage error about `what` (ID, TARGET, --from...).
Checked<void> check_id(std::string_view what, const std::string& id);
/// check_id, or for an id holding ':' the MACHINE:PERCH rules (a perch elsewhere).
Checked<void> check_target(std::string_view what, const std::string& id);

/// A message must say something: text that is empty or only white space is a
/// usage error, "<what> is empty".
Checked<void> check_body(std::string_view what, std::string_view text);

/// The one wording for an id with no perch (no directory, pulse file or registry
/// row) under the home, on stderr; returns the failure exit code.
int no_such_perch(const std::string& id);

/// A home that cannot hold perches (perch/home.h home_problem), said on stderr as
/// the failure it is, with what chose the home; nothing when it can.
std::optional<int> unusable_home();

/// The pid of the perch's running listener (the registry's, else the record's),
/// when one runs.
std::optional<std::uint32_t> holder_pid(const std::string& id);

/// True once no listener serves the perch: its claim is free (or, where no
/// listener of this release has run, `pid`, its listener's, is no running qiv).
bool listener_has_ended(const std::string& id, std::optional<std::uint32_t> pid);

/// --force of a command that starts a listener: a listener that runs for the perch
/// is asked to end through its stop request, and the perch is claimed only once it
/// has gone, so that two listeners never serve (and fire the pulses of) one perch.
/// Exit code 1 when it does not end within 10 s; nothing when the perch is free.
std::optional<int> take_over(const std::string& id);

/// "-q,--quiet" on a command whose success line scripts may not want.
CLI::Option* add_quiet_flag(CLI::App* cmd, bool& quiet);

/// One registered command: its CLI11 subcommand and what runs when it was parsed.
/// `run` returns the exit code, or a usage problem found after parsing.
struct Command {
    CLI::App* app = nullptr;
    std::function<Checked<int>()> run;
};

/// The footer every command's help ends with: the environment it reads.
std::string environment_help();

Command add_poll_command(CLI::App& app);
Command add_send_command(CLI::App& app);
Command add_alarm_command(CLI::App& app);
Command add_stop_command(CLI::App& app);
Command add_status_command(CLI::App& app);
Command add_peek_command(CLI::App& app);
Command add_mcp_command(CLI::App& app);
Command add_forget_command(CLI::App& app);
Command add_relay_command(CLI::App& app);
Command add_release_command(CLI::App& app);
Command add_drop_command(CLI::App& app);

/// Pads or cuts text to a number of characters (code points), for aligned columns.
std::string pad_right(std::string_view text, std::size_t width);
std::size_t text_width(std::string_view text);
/// At most `width` characters; a cut text ends in "...".
std::string shorten(std::string_view text, std::size_t width);

}  // namespace qiv::cli
