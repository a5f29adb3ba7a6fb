/*
 * Finds the qiv executable that the plugin registry under the user's profile points to, and runs a
 * child process with the command line and environment in the form Windows takes. The search goes
 * from the profile directory to the registry's JSON, then to the install path and the file itself,
 * and a failure at one step ends it with no result instead of an error. A handoff is offered only
 * when that file differs from the running executable.
 */
#include "common/win_spawn.h"

#include "common/qivery.h"
#include "common/quote_argument.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace qiv {
namespace {

// HOME is asked only when USERPROFILE is not set. A USERPROFILE that is set but not absolute gives
// no result and does not fall back to HOME.
std::optional<std::filesystem::path> profile_dir() {
    auto profile = platform::env_get("USERPROFILE");
    if (!profile) {
        profile = platform::env_get("HOME");
    }
    if (!profile) {
        return std::nullopt;
    }
    // An empty or relative profile would resolve against the current directory,
    // which is the project the agent works in: a repository could then name the
    // executable this listener hands its perch to. Only an absolute profile counts.
    auto dir = path_from_utf8(*profile);
    if (!dir.is_absolute()) {
        return std::nullopt;
    }
    return dir;
}

}  // namespace

std::string_view installed_exe_name() { return platform::is_windows() ? "qiv.exe" : "qiv"; }

// The type is checked at each level before going deeper, so a document of another shape gives
// nothing instead of throwing. Only the first entry of the array is read.
std::optional<std::string> read_install_path(const nlohmann::json& document) {
    if (!document.is_object()) {
        return std::nullopt;
    }
    auto plugins = document.find("plugins");
    if (plugins == document.end() || !plugins->is_object()) {
        return std::nullopt;
    }
    auto entries = plugins->find("yrn@brimox");
    if (entries == plugins->end() || !entries->is_array() || entries->empty()) {
        return std::nullopt;
    }
    const auto& first = entries->front();
    if (!first.is_object()) {
        return std::nullopt;
    }
    auto install_path = first.find("installPath");
    if (install_path == first.end() || !install_path->is_string()) {
        return std::nullopt;
    }
    return install_path->get<std::string>();
}

std::optional<std::filesystem::path> find_installed_exe() {
    auto profile = profile_dir();
    if (!profile) {
        return std::nullopt;
    }
    auto text = read_file(*profile / ".claude" / "plugins" / "installed_plugins.json");
    if (!text) {
        return std::nullopt;
    }
    // With exceptions off, broken JSON comes back as a discarded value, which has to be tested
    // before use.
    auto document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        return std::nullopt;
    }
    auto install_dir = read_install_path(document);
    if (!install_dir) {
        return std::nullopt;
    }
    auto exe = path_from_utf8(*install_dir) / path_from_utf8(installed_exe_name());
    if (!path_exists(exe)) {
        return std::nullopt;
    }
    return exe;
}

// Equal paths need no look at the disk. Otherwise both are made canonical, so two spellings of one
// file match; if either cannot be resolved, they count as different.
bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a == b) {
        return true;
    }
    auto canonical_a = platform::canonical_path(a);
    auto canonical_b = platform::canonical_path(b);
    return canonical_a && canonical_b && *canonical_a == *canonical_b;
}

std::optional<std::filesystem::path> handoff_available() {
    auto installed = find_installed_exe();
    if (!installed) {
        return std::nullopt;
    }
    auto running = platform::current_exe_path();
    // If the running executable cannot be determined, no handoff is offered, since it might be the
    // installed one itself.
    if (!running || same_executable(*installed, *running)) {
        return std::nullopt;
    }
    return installed;
}

std::u16string build_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    // Windows file names cannot hold a double quote, so the executable only needs
    // the surrounding quotes.
    std::string line = "\"" + path_text(exe) + "\"";
    for (const auto& arg : args) {
        line.push_back(' ');
        append_quoted_argument(line, std::string_view(arg));
    }
    auto wide = utf8_to_utf16(line);
    // The terminator is part of the returned string and counts in its size.
    wide.push_back(u'\0');
    return wide;
}

// Each variable ends in a null and one more null closes the block: A=1 and B=2 give "A=1", null,
// "B=2", null, null. An empty list gives no block at all, which differs from a block without
// variables.
std::optional<std::u16string> build_environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
    if (env.empty()) {
        return std::nullopt;
    }
    std::u16string block;
    for (const auto& [name, value] : env) {
        block += utf8_to_utf16(name);
        block.push_back(u'=');
        block += utf8_to_utf16(value);
        block.push_back(u'\0');
    }
    block.push_back(u'\0');
    return block;
}

std::expected<int, std::string> run_child_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                                   const std::vector<std::pair<std::string, std::string>>& env) {
    // The launch carries both the plain arguments and environment and their Windows forms, so the
    // platform layer gets either without building it.
    platform::ChildLaunch launch{
        .exe = exe,
        .args = args,
        .env = env,
        .command_line = build_command_line(exe, args),
        .environment_block = build_environment_block(env),
    };
    return platform::run_child_and_wait(launch);
}

}  // namespace qiv
