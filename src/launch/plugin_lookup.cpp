/*
 * Resolves the installed executable step by step: profile directory, plugin list, install path,
 * existing file; a step that fails ends the search with nullopt. A PluginListCache carries the
 * list's location and its last settled answer from call to call, while the overloads without one
 * start from an empty cache and look everything up anew. The handoff check runs that search first,
 * then discards a result that is the running executable itself.
 */
#include "launch/plugin_lookup.h"

#include "perch/home.h"
#include "platform/platform.h"

namespace qiv {
namespace {

std::optional<std::string> read_install_dir(const std::filesystem::path& list);
std::optional<std::filesystem::path> exe_in(const std::optional<std::string>& install_dir);

std::optional<std::filesystem::path> profile_dir() {
    // HOME is asked only when USERPROFILE gives no value: a USERPROFILE that is set but relative
    // ends the lookup below instead of falling back.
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

std::optional<std::string> read_install_dir(const std::filesystem::path& list) {
    auto text = read_file(list);
    if (!text) {
        return std::nullopt;
    }
    // With exceptions off, malformed JSON comes back as a discarded value, so a half-written list
    // counts as no install and throws nothing.
    auto document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        return std::nullopt;
    }
    return read_install_path(document);
}

std::optional<std::filesystem::path> exe_in(const std::optional<std::string>& install_dir) {
    if (!install_dir) {
        return std::nullopt;
    }
    auto exe = path_from_utf8(*install_dir) / path_from_utf8(installed_exe_name());
    if (!path_exists(exe)) {
        return std::nullopt;
    }
    return exe;
}

}  // namespace

std::string_view installed_exe_name() { return platform::is_windows() ? "qiv.exe" : "qiv"; }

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
    // Only the first entry counts: if it lacks a string installPath, the answer is nullopt even
    // when a second entry has one.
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
    PluginListCache fresh;
    return find_installed_exe(fresh);
}

std::optional<std::filesystem::path> find_installed_exe(PluginListCache& cache) {
    if (!cache.located) {
        auto profile = profile_dir();
        if (profile) cache.list = *profile / ".claude" / "plugins" / "installed_plugins.json";
        // Set even when no profile was found, so this cache keeps that answer and does not ask the
        // environment again.
        cache.located = true;
    }
    if (!cache.list) {
        return std::nullopt;
    }
    const auto& list = *cache.list;
    auto stamp = platform::file_stamp(list);
    if (stamp && stamp == cache.stamp) {
        // Only the path text is remembered; exe_in looks at the disk again, so an executable
        // deleted since is noticed though the list has not changed.
        return exe_in(cache.install_path);
    }
    cache.stamp.reset();
    cache.install_path.reset();
    if (!stamp) {
        // No list (the usual case on a machine without the plugin): nothing to
        // open, and nothing to remember but its absence.
        return std::nullopt;
    }
    auto install_dir = read_install_dir(list);
    // The stamp was taken before the read, so a write in between shows up as a different stamp
    // next time. An unsettled stamp leaves the cache empty, and the next call reads the list
    // again.
    if (platform::stamp_settled(*stamp, std::chrono::system_clock::now())) {
        cache.stamp = stamp;
        cache.install_path = install_dir;
    }
    return exe_in(install_dir);
}

bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a == b) {
        return true;
    }
    auto canonical_a = platform::canonical_path(a);
    auto canonical_b = platform::canonical_path(b);
    // Two spellings of one file match here; a path that cannot be resolved counts as different.
    return canonical_a && canonical_b && *canonical_a == *canonical_b;
}

std::optional<std::filesystem::path> handoff_available() {
    PluginListCache fresh;
    return handoff_available(fresh);
}

std::optional<std::filesystem::path> handoff_available(PluginListCache& cache) {
    auto installed = find_installed_exe(cache);
    if (!installed) {
        return std::nullopt;
    }
    auto running = platform::current_exe_path();
    // When the running path is unknown, sameness cannot be ruled out, so no handoff is offered.
    if (!running || same_executable(*installed, *running)) {
        return std::nullopt;
    }
    return installed;
}

}  // namespace qiv
