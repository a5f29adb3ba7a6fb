// The qiv command line: parses and validates every argument before anything in
// the home is touched, then runs one command.
//
// Exit codes: 0 success, 1 a failure while running the command (or the listener's
// own codes), 2 a usage error. A usage error is exactly one line on stderr.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "cli/mcp_command.h"
#include "listener/startup.h"
#include "listener/stop_requests.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "wire/frames.h"

namespace qiv::cli {
namespace {

constexpr std::string_view kVersionLine = "qiv (yrn v1.11.19)";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kCommands[] = {"poll", "send", "alarm", "stop", "mcp"};

/// A usage problem, worded for the one stderr line.
struct Usage {
    std::string what;
};

template <class T>
using Checked = std::expected<T, Usage>;

Usage usage(std::string what) { return Usage{std::move(what)}; }

/// The one line a usage error prints; `command` points the reader at its help.
std::string usage_line(std::string_view what, std::string_view command) {
    std::string line = "qiv: ";
    // CLI11 sometimes words its errors over several lines; the contract is one.
    for (char c : what) {
        line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    line += " (see qiv ";
    if (!command.empty()) {
        line.append(command).append(" ");
    }
    line += "--help)";
    return line;
}

Checked<std::uint64_t> parse_unsigned(std::string_view flag, const std::string& text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return std::unexpected(usage(std::string(flag) + " value '" + text + "' is out of range"));
    }
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::unexpected(usage(std::string(flag) + " expects a non-negative whole number, got '" + text + "'"));
    }
    return value;
}

Checked<std::int64_t> parse_signed(std::string_view flag, const std::string& text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return std::unexpected(usage(std::string(flag) + " value '" + text + "' is out of range"));
    }
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::unexpected(usage(std::string(flag) + " expects a whole number, got '" + text + "'"));
    }
    return value;
}

Checked<void> check_id(std::string_view what, const std::string& id) {
    if (auto valid = validate_perch_id(id); !valid) {
        return std::unexpected(usage(std::string(what) + ": " + valid.error()));
    }
    return {};
}

// ------------------------------------------------------------------ commands

struct PollArgs {
    std::string id;
    std::string action;
    bool live = false;
    bool psyche = false;
    bool force = false;
    std::string mode = "msg";
    std::string poll_interval_ms;
    std::string wake_timeout_secs;
    bool exit_after_batch = false;
    std::string session_id;
    std::string parent;
    CLI::Option* poll_interval_opt = nullptr;
    CLI::Option* wake_timeout_opt = nullptr;
    CLI::Option* session_opt = nullptr;
    CLI::Option* parent_opt = nullptr;
};

struct SendArgs {
    std::string target;
    std::string body;
    std::string from;
    CLI::Option* body_opt = nullptr;
    CLI::Option* from_opt = nullptr;
};

struct AlarmArgs {
    std::string id;
    std::string at;
    std::string in;
    std::string message;
    CLI::Option* at_opt = nullptr;
    CLI::Option* in_opt = nullptr;
};

struct StopArgs {
    std::string id;
};

// The listener's poll interval is a 32-bit millisecond count, and a zero interval
// would give every incoming frame no time at all to arrive.
constexpr std::uint64_t kMaxPollIntervalMs = std::numeric_limits<std::uint32_t>::max();

Checked<ListenerOptions> listener_options(const PollArgs& args) {
    if (args.action != "listen") {
        return std::unexpected(usage("unknown poll action '" + args.action + "' (only 'listen' exists)"));
    }
    if (auto ok = check_id("ID", args.id); !ok) {
        return std::unexpected(ok.error());
    }
    ListenerOptions options;
    options.id = args.id;
    options.mode = args.mode;
    options.force = args.force;
    options.psyche = args.psyche;
    options.live = args.live && !args.psyche;
    options.exit_after_batch = args.exit_after_batch;
    if (args.poll_interval_opt->count() > 0) {
        auto value = parse_unsigned("--poll-interval-ms", args.poll_interval_ms);
        if (!value) {
            return std::unexpected(value.error());
        }
        if (*value == 0 || *value > kMaxPollIntervalMs) {
            return std::unexpected(usage("--poll-interval-ms must be between 1 and " +
                                         std::to_string(kMaxPollIntervalMs) + ", got '" + args.poll_interval_ms +
                                         "'"));
        }
        options.poll_interval_ms = *value;
    }
    if (args.wake_timeout_opt->count() > 0) {
        auto value = parse_unsigned("--wake-timeout-secs", args.wake_timeout_secs);
        if (!value) {
            return std::unexpected(value.error());
        }
        options.wake_timeout_secs = *value;
    }
    if (args.session_opt->count() > 0) {
        options.session_id = args.session_id;
    }
    if (args.parent_opt->count() > 0) {
        if (auto ok = check_id("--parent", args.parent); !ok) {
            return std::unexpected(ok.error());
        }
        options.parent = args.parent;
    }
    return options;
}

int run_poll(const ListenerOptions& options) {
    run_listener(options);
    // Only the exit-after-batch paths come back here; they are orderly ends.
    return 0;
}

std::string read_all_stdin() {
    std::string text;
    char buffer[65536];
    for (;;) {
        std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
        text.append(buffer, got);
        if (got < sizeof buffer) {
            break;
        }
    }
    return text;
}

Checked<void> check_send(const SendArgs& args) {
    if (auto ok = check_id("TARGET", args.target); !ok) {
        return ok;
    }
    if (args.from_opt->count() > 0) {
        if (auto ok = check_id("--from", args.from); !ok) {
            return ok;
        }
    }
    return {};
}

struct AlarmRequest {
    std::string id;
    std::int64_t epoch = 0;
    std::string message;
};

Checked<AlarmRequest> alarm_request(const AlarmArgs& args) {
    if (auto ok = check_id("ID", args.id); !ok) {
        return std::unexpected(ok.error());
    }
    bool has_at = args.at_opt->count() > 0;
    bool has_in = args.in_opt->count() > 0;
    if (has_at == has_in) {
        return std::unexpected(usage("alarm needs exactly one of --at EPOCH or --in SECONDS"));
    }
    AlarmRequest request{args.id, 0, args.message};
    if (has_at) {
        auto epoch = parse_signed("--at", args.at);
        if (!epoch) {
            return std::unexpected(epoch.error());
        }
        request.epoch = *epoch;
        return request;
    }
    auto seconds = parse_unsigned("--in", args.in);
    if (!seconds) {
        return std::unexpected(seconds.error());
    }
    std::int64_t now = now_secs();
    if (*seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now)) {
        return std::unexpected(usage("--in value '" + args.in + "' reaches past the largest time a pulse can hold"));
    }
    request.epoch = now + static_cast<std::int64_t>(*seconds);
    return request;
}

int run_alarm(const AlarmRequest& request) {
    if (auto scheduled = schedule_pulse(request.id, request.epoch, request.message); !scheduled) {
        write_stderr_line("qiv: " + scheduled.error());
        return kExitFailure;
    }
    return 0;
}

int run_stop(const StopArgs& args) {
    std::error_code ec;
    std::filesystem::create_directories(flat_perch_dir(args.id), ec);
    auto path = stop_file_path(args.id, qivery_dir());
    if (auto written = write_file(path, ""); !written) {
        write_stderr_line("qiv: cannot create " + display_path(path) + ": " + written.error());
        return kExitFailure;
    }
    return 0;
}

// ---------------------------------------------------------------- top level

std::string known_command(const std::vector<std::string>& args) {
    if (args.empty()) {
        return {};
    }
    for (std::string_view name : kCommands) {
        if (args.front() == name) {
            return args.front();
        }
    }
    return {};
}

/// Every text ends up in JSON, SQLite or a frame, all of which want UTF-8.
Checked<void> check_utf8(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) {
            return std::unexpected(usage("argument " + std::to_string(i + 1) + " is not valid UTF-8"));
        }
    }
    return {};
}

std::string trim_trailing_newlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

int run(const std::vector<std::string>& args) {
    std::string command = known_command(args);
    auto fail_usage = [&](std::string_view what) {
        write_stderr_line(usage_line(what, command));
        return kExitUsage;
    };

    if (args.empty()) {
        return fail_usage("no command given");
    }
    if (command.empty()) {
        const std::string& first = args.front();
        if (!first.starts_with("-")) {
            return fail_usage("unknown command '" + first + "'");
        }
        if (first != "--version" && first != "--help" && first != "-h") {
            return fail_usage("unknown option '" + first + "'");
        }
    }
    if (auto ok = check_utf8(args); !ok) {
        return fail_usage(ok.error().what);
    }

    CLI::App app{"Leaves messages and timed pulses for agents, and listens for them.", "qiv"};
    app.set_version_flag("--version", std::string(kVersionLine), "Print the version and exit");
    app.require_subcommand(1);

    PollArgs poll;
    CLI::App* poll_cmd = app.add_subcommand("poll", "Listen for one perch's messages and pulses");
    poll_cmd->add_option("ID", poll.id, "The perch id")->required();
    poll_cmd->add_option("ACTION", poll.action, "The word listen")->required()->type_name("");
    poll_cmd->add_flag("--live", poll.live, "Record the perch as live");
    poll_cmd->add_flag("--psyche", poll.psyche, "Psyche perch; events are never split into parts");
    poll_cmd->add_flag("--force", poll.force, "Skip the duplicate-listener check and reclaim the perch");
    poll_cmd->add_option("--mode", poll.mode, "Mode word recorded in info.json (default msg)");
    poll.poll_interval_opt =
        poll_cmd->add_option("--poll-interval-ms", poll.poll_interval_ms, "Longest single wait (default 500)")
                                 ->type_name("N");
    poll.wake_timeout_opt =
        poll_cmd->add_option("--wake-timeout-secs", poll.wake_timeout_secs, "End after this many seconds")
                                ->type_name("N");
    poll_cmd->add_flag("--exit-after-batch", poll.exit_after_batch, "End after the first delivered batch");
    poll.session_opt = poll_cmd->add_option("--session-id", poll.session_id, "Session id to record")->type_name("TEXT");
    poll.parent_opt = poll_cmd->add_option("--parent", poll.parent, "Parent perch id of a nested perch")
                          ->type_name("ID");

    SendArgs send;
    CLI::App* send_cmd = app.add_subcommand("send", "Send a message to a perch (reads stdin without BODY)");
    send_cmd->add_option("TARGET", send.target, "The receiving perch id")->required();
    send.body_opt = send_cmd->add_option("BODY", send.body, "The message; all of stdin when omitted");
    send.from_opt = send_cmd->add_option("--from", send.from, "The sending perch id")->type_name("ID");

    AlarmArgs alarm;
    CLI::App* alarm_cmd = app.add_subcommand("alarm", "Schedule a timed pulse for a perch");
    alarm_cmd->add_option("ID", alarm.id, "The perch id")->required();
    alarm.at_opt = alarm_cmd->add_option("--at", alarm.at, "Due time in seconds since the UNIX epoch")
                       ->type_name("EPOCH");
    alarm.in_opt = alarm_cmd->add_option("--in", alarm.in, "Due this many seconds from now")->type_name("SECONDS");
    alarm_cmd->add_option("MESSAGE", alarm.message, "The pulse's text")->required();

    StopArgs stop;
    CLI::App* stop_cmd = app.add_subcommand("stop", "Ask the running listener of a perch to end");
    stop_cmd->add_option("ID", stop.id, "The perch id")->required();

    CLI::App* mcp_cmd = app.add_subcommand("mcp", "Serve qiv's operations as MCP tools on stdin and stdout");

    std::vector<const char*> argv;
    argv.push_back("qiv");
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForVersion&) {
        write_stdout_line(kVersionLine);
        return 0;
    } catch (const CLI::CallForHelp&) {
        write_stdout_line(trim_trailing_newlines(app.help()));
        return 0;
    } catch (const CLI::ParseError& error) {
        return fail_usage(error.what());
    }

    try {
        if (poll_cmd->parsed()) {
            auto options = listener_options(poll);
            if (!options) {
                return fail_usage(options.error().what);
            }
            return run_poll(*options);
        }
        if (send_cmd->parsed()) {
            if (auto ok = check_send(send); !ok) {
                return fail_usage(ok.error().what);
            }
            std::string body = send.body_opt->count() > 0 ? send.body : read_all_stdin();
            if (!is_valid_utf8(body)) {
                return fail_usage("the message read from stdin is not valid UTF-8");
            }
            send_message(send.target, send.from, body);
            return 0;
        }
        if (alarm_cmd->parsed()) {
            auto request = alarm_request(alarm);
            if (!request) {
                return fail_usage(request.error().what);
            }
            return run_alarm(*request);
        }
        if (stop_cmd->parsed()) {
            if (auto ok = check_id("ID", stop.id); !ok) {
                return fail_usage(ok.error().what);
            }
            return run_stop(stop);
        }
        if (mcp_cmd->parsed()) {
            return run_mcp();
        }
    } catch (const FatalError& error) {
        write_stderr_line(error.what());
        return kExitFailure;
    } catch (const std::exception& error) {
        write_stderr_line(std::string("qiv: ") + error.what());
        return kExitFailure;
    }
    return fail_usage("no command given");
}

}  // namespace
}  // namespace qiv::cli

int main(int argc, char** argv) {
    int code = qiv::cli::run(qiv::platform::command_line_utf8(argc, argv));
    // A listener may leave helper threads behind (the interrupt handler); end
    // without running static destructors under them.
    qiv::platform::exit_process(code);
}
