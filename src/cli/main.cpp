// The qiv command line: parses and validates every argument before anything in
// the home is touched, then runs one command (one file per command beside this).
//
// Exit codes: 0 success, 1 a failure while running the command (or the listener's
// own codes), 2 a usage error. A usage error is exactly one line on stderr.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "cli/common.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace qiv::cli {
namespace {

constexpr std::string_view kCommands[] = {"poll", "send", "alarm", "stop", "status", "peek", "mcp", "relay"};

/// The one line a usage error prints; `command` points the reader at its help.
std::string usage_line(std::string_view what, std::string_view command) {
    std::string line = "qiv: ";
    // CLI11 sometimes words its errors over several lines; the contract is one.
    for (char c : what) {
        line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += " (see qiv ";
    if (!command.empty()) line.append(command).append(" ");
    line += "--help)";
    return line;
}

std::string known_command(const std::vector<std::string>& args) {
    if (args.empty()) return {};
    for (std::string_view name : kCommands) {
        if (args.front() == name) return args.front();
    }
    return {};
}

/// Every text ends up in JSON, SQLite or a frame, all of which want UTF-8.
Checked<void> check_utf8(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) return usage("argument " + std::to_string(i + 1) + " is not valid UTF-8");
    }
    return {};
}

std::string trim_trailing_newlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

int run(const std::vector<std::string>& args) {
    std::string command = known_command(args);
    auto fail_usage = [&](std::string_view what) {
        write_stderr_line(usage_line(what, command));
        return kExitUsage;
    };

    if (args.empty()) return fail_usage("no command given");
    if (command.empty()) {
        const std::string& first = args.front();
        if (!first.starts_with("-")) return fail_usage("unknown command '" + first + "'");
        if (first != "--version" && first != "--help" && first != "-h") {
            return fail_usage("unknown option '" + first + "'");
        }
    }
    if (auto ok = check_utf8(args); !ok) return fail_usage(ok.error().what);

    CLI::App app{
        "qiv leaves messages and timed reminders (pulses) for AI coding agents on one machine, and\n"
        "listens for them. Each agent has a perch; a listener per perch delivers its messages as\n"
        "event lines and fires its pulses. Run 'qiv COMMAND --help' for a command's options.",
        "qiv"};
    app.set_version_flag("--version", std::string(kVersionLine), "Print the version and exit");
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  qiv poll lead listen                 listen for the perch lead\n"
        "  qiv send lead \"review done\"          leave lead a message\n"
        "  qiv alarm lead --in 600 \"stand-up\"   a pulse for lead in ten minutes\n"
        "  qiv status                           every perch at a glance\n"
        "  qiv peek lead                        what waits for lead\n"
        "  qiv stop lead --wait                 end lead's listener\n\n" +
        environment_help());

    std::vector<Command> commands{add_poll_command(app),  add_send_command(app),   add_alarm_command(app),
                                  add_stop_command(app),  add_status_command(app), add_peek_command(app),
                                  add_mcp_command(app),   add_relay_command(app)};

    std::vector<const char*> argv;
    argv.push_back("qiv");
    for (const auto& arg : args) argv.push_back(arg.c_str());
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
        for (const auto& cmd : commands) {
            if (!cmd.app->parsed()) continue;
            auto code = cmd.run();
            if (!code) return fail_usage(code.error().what);
            return *code;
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
