// The qiv command line: parses and validates every argument before anything in
// the home is touched, then runs one command (one file per command beside this).
//
// Exit codes: 0 success, 1 a failure while running the command (or the listener's
// own codes), 2 a usage error. A usage error is exactly one line on stderr.
#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "cli/common.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace qiv::cli {
namespace {

constexpr std::string_view kCommands[] = {"poll", "send", "alarm", "stop", "status", "peek", "forget", "mcp", "relay", "release", "drop"};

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

/// Optimal string alignment distance: insertions, deletions, substitutions and
/// swaps of two neighbours each count one ("--form" is one from "--from").
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

/// The name nearest to `given` when it is near enough to be a slip of the keys:
/// at most two edits, and no more than half of the name (so "--at" is no slip for
/// "--in"). The first of equally near names wins.
std::optional<std::string> nearest(std::string_view given, const std::vector<std::string>& names) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const auto& name : names) {
        const std::size_t core = name.size() - std::min(name.find_first_not_of('-'), name.size());
        const std::size_t distance = edit_distance(given, name);
        if (distance == 0 || distance > 2 || distance * 2 > core) continue;
        if (!best || distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

std::string with_suggestion(std::string what, std::string_view given, const std::vector<std::string>& names) {
    if (auto near = nearest(given, names)) what += "; did you mean '" + *near + "'?";
    return what;
}

/// Every flag a (sub)command takes, long and short, "--help" included.
std::vector<std::string> flag_names(const CLI::App& cmd) {
    std::vector<std::string> names;
    for (const CLI::Option* option : cmd.get_options()) {
        for (const auto& name : option->get_lnames()) names.push_back("--" + name);
        for (const auto& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

bool looks_like_flag(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return false;
    // "-5" is a value (a time before the epoch), not a flag.
    return !(arg[1] >= '0' && arg[1] <= '9');
}

/// An argument that CLI11 left over because no option of `cmd` has its name:
/// named, with the nearest real flag when there is one. Nothing when the
/// leftovers hold no flag.
std::optional<std::string> unknown_flag(const CLI::App& cmd) {
    for (const auto& arg : cmd.remaining()) {
        if (!looks_like_flag(arg)) continue;
        const std::string name = arg.substr(0, arg.find('='));
        return with_suggestion("unknown option '" + name + "'", name, flag_names(cmd));
    }
    return std::nullopt;
}

std::string known_command(const std::vector<std::string>& args) {
    if (args.empty()) return {};
    for (std::string_view name : kCommands) {
        if (args.front() == name) return args.front();
    }
    return {};
}

/// CLI11 lists an option's exclusions in the column of names, after its value
/// ("--creds FILE Excludes: --user"); here they end its description, in words.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string text = CLI::Formatter::make_option_opts(opt);
        // The exclusions come last.
        if (auto at = text.find(" " + get_label("Excludes") + ":"); at != std::string::npos) text.erase(at);
        return text;
    }
    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string text = CLI::Formatter::make_option_desc(opt);
        std::string others;
        for (const CLI::Option* other : opt->get_excludes()) {
            others += (others.empty() ? "" : " or ") + other->get_name();
        }
        return others.empty() ? text : text + " (not with " + others + ")";
    }
};

/// Every text ends up in JSON, SQLite or a frame, all of which want UTF-8.
Checked<void> check_utf8(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) return usage("argument " + std::to_string(i + 1) + " is not valid UTF-8");
    }
    return {};
}

/// The line of a failure that ends the command: "qiv: " once, however the text came.
std::string failure_line(std::string_view what) {
    constexpr std::string_view kPrefix = "qiv: ";
    return what.starts_with(kPrefix) ? std::string(what) : std::string(kPrefix) + std::string(what);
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
        if (!first.starts_with("-")) {
            return fail_usage(with_suggestion("unknown command '" + first + "'", first,
                                              std::vector<std::string>(std::begin(kCommands), std::end(kCommands))));
        }
        if (first != "--version" && first != "--help" && first != "-h") {
            const std::string name = first.substr(0, first.find('='));
            return fail_usage(with_suggestion("unknown option '" + name + "'", name, {"--version", "--help"}));
        }
    }
    if (auto ok = check_utf8(args); !ok) return fail_usage(ok.error().what);

    CLI::App app{
        "qiv leaves messages and timed reminders (pulses) for AI coding agents on one machine, and\n"
        "listens for them. Each agent has a perch; a listener per perch delivers its messages as\n"
        "event lines and fires its pulses. Run 'qiv COMMAND --help' for a command's options.",
        "qiv"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", std::string(kVersionLine), "Print the version and exit");
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  qiv poll lead listen                 listen for the perch lead\n"
        "  qiv send lead \"review done\"          leave lead a message\n"
        "  qiv send --all \"freeze at 14:00\"     a copy to every perch whose listener runs\n"
        "  qiv alarm lead --in 600 \"stand-up\"   a pulse for lead in ten minutes\n"
        "  qiv alarm lead --every 15m \"CI?\"     a pulse for lead every 15 minutes\n"
        "  qiv status                           every perch at a glance\n"
        "  qiv peek lead                        what waits for lead\n"
        "  qiv stop lead --wait                 end lead's listener\n"
        "  qiv forget lead-w9 --force           remove a perch made by mistake\n"
        "  qiv release worker --from lead       let messages held by the pair budget through\n\n" +
        environment_help());

    std::vector<Command> commands{add_poll_command(app),   add_send_command(app),   add_alarm_command(app),
                                  add_stop_command(app),   add_status_command(app), add_peek_command(app),
                                  add_forget_command(app), add_mcp_command(app),    add_relay_command(app),
                                  add_release_command(app), add_drop_command(app)};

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
        // CLI11 words a mistyped flag as an argument "not expected" (or, before it
        // gets there, as a missing one); name it and what was probably meant.
        for (const auto& cmd : commands) {
            if (!cmd.app->parsed()) continue;
            if (auto flag = unknown_flag(*cmd.app)) return fail_usage(*flag);
        }
        return fail_usage(error.what());
    }

    try {
        for (const auto& cmd : commands) {
            if (!cmd.app->parsed()) continue;
            auto code = cmd.run();
            if (!code) return fail_usage(code.error().what);
            return *code;
        }
    } catch (const std::exception& error) {
        // FatalError included: its fixed message and cause, under the same prefix
        // as every other failure.
        write_stderr_line(failure_line(error.what()));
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
