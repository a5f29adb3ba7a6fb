#include "perch/home.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <type_traits>

#include "base/error.h"
#include "base/utf8.h"
#include "perch/layout.h"
#include "perch/naming.h"
#include "platform/platform.h"

namespace qiv {
namespace {


fs::path ensure_dir(const fs::path& dir, const char* fatal_message, platform::DirAccess access,
                    platform::WhenExisting existing) {
    if (auto made = platform::make_private_directory(dir, access, existing); !made) {
        // The path leads the cause: "Not a directory" alone does not say which one;
        // and what chose the home says where to put it right.
        throw FatalError(fatal_message, display_path(dir) + ": " + made.error() + " (" + home_origin_text() + ")");
    }
    return dir;
}

/// A variable's value when set, valid text and not empty.
std::optional<std::string> non_empty_env(std::string_view name) {
    auto value = platform::env_get(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

/// A home named by a relative path would differ between an agent's listener and a
/// sender started in another directory: each would use its own home, and the
/// message would never arrive. Such a setting is refused rather than followed.
fs::path absolute_setting(std::string_view name, const std::string& value) {
    fs::path path = path_from_utf8(value);
    if (!path.is_absolute()) {
        throw FatalError(std::string(name) + " must be an absolute path",
                         "'" + value + "' is relative to the current directory");
    }
    return path;
}

fs::path idle_marker(std::string_view id) { return layout::idle_marker_in(perch_path(id)); }

std::string errno_text() { return std::generic_category().message(errno); }

/// A template so that only the branch of the platform's native character type is
/// instantiated.
template <class Char>
std::string native_text(std::basic_string_view<Char> native) {
    if constexpr (std::is_same_v<Char, char>) {
        return utf8_lossy(native);
    } else {
        return utf16_to_utf8(std::u16string(native.begin(), native.end()));
    }
}

}  // namespace

std::string path_text(const fs::path& path) {
    return native_text(std::basic_string_view<fs::path::value_type>(path.native()));
}

fs::path path_from_utf8(std::string_view text) {
    using Char = fs::path::value_type;
    if constexpr (std::is_same_v<Char, char>) {
        return fs::path(std::string(text));
    } else {
        auto wide = utf8_to_utf16(text);
        return fs::path(std::basic_string<Char>(wide.begin(), wide.end()));
    }
}

std::string display_path(const fs::path& path) {
    std::string text = path_text(path);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    if (text.starts_with("//?/")) text.erase(0, 4);
    return text;
}

fs::path default_home_dir() {
    if (auto local = non_empty_env("LOCALAPPDATA")) {
        return absolute_setting("LOCALAPPDATA", *local) / "yrn";
    }
    if (platform::is_windows()) {
        // An empty USERPROFILE is taken as given: it yields a relative home.
        auto profile = platform::env_get("USERPROFILE");
        if (!profile) {
            throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows", "environment variable not found");
        }
        return path_from_utf8(*profile) / "AppData" / "Local" / "yrn";
    }
    // The base-directory convention says a relative XDG_DATA_HOME is to be ignored.
    if (auto data = non_empty_env("XDG_DATA_HOME"); data && path_from_utf8(*data).is_absolute()) {
        return path_from_utf8(*data) / "yrn";
    }
    if (auto home = non_empty_env("HOME")) {
        return path_from_utf8(*home) / ".local" / "share" / "yrn";
    }
    throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows", "environment variable not found");
}

fs::path resolve_home_dir() {
    if (auto configured = non_empty_env("YRN_HOME")) {
        return absolute_setting("YRN_HOME", *configured);
    }
    return default_home_dir();
}

std::string home_origin_text() {
    if (auto configured = non_empty_env("YRN_HOME")) return "the home is set by YRN_HOME=" + *configured;
    std::string rule;
    if (non_empty_env("LOCALAPPDATA")) {
        rule = "$LOCALAPPDATA/yrn";
    } else if (platform::is_windows()) {
        rule = "%USERPROFILE%\\AppData\\Local\\yrn";
    } else if (auto data = non_empty_env("XDG_DATA_HOME"); data && path_from_utf8(*data).is_absolute()) {
        rule = "$XDG_DATA_HOME/yrn";
    } else {
        rule = "~/.local/share/yrn";
    }
    return "the home is the default, " + rule + "; YRN_HOME sets another";
}

std::optional<std::string> home_problem(const fs::path& home) {
    for (const fs::path& dir : {home, layout::qivery(home), layout::pulses(home), layout::claims(home)}) {
        std::error_code error;
        const auto status = fs::status(dir, error);
        if (error || !fs::exists(status) || fs::is_directory(status)) continue;
        return "cannot use the home: " + display_path(dir) + " is not a directory (" + home_origin_text() + ")";
    }
    return std::nullopt;
}

fs::path home_dir() {
    fs::path home = resolve_home_dir();
    if (!path_exists(home)) {
        // A home someone else made is theirs to arrange; one qiv makes is private.
        ensure_dir(home,
                   non_empty_env("YRN_HOME") ? "Failed to create YRN_HOME directory"
                                             : "Failed to create yrn home directory",
                   platform::DirAccess::inherit, platform::WhenExisting::keep);
    }
    return home;
}

// The two shared folders hold everything of every perch: an existing one made by
// an earlier release is made private here too, at the cost of the metadata read
// that finding it takes anyway.
fs::path ensure_qivery_dir() {
    return ensure_dir(layout::qivery(home_dir()), "Failed to create qivery directory", platform::DirAccess::owner_only,
                      platform::WhenExisting::make_private);
}

fs::path ensure_pulses_dir() {
    return ensure_dir(layout::pulses(home_dir()), "Failed to create pulse directory", platform::DirAccess::owner_only,
                      platform::WhenExisting::make_private);
}

fs::path ensure_claims_dir() {
    return ensure_dir(layout::claims(home_dir()), "Failed to create claims directory", platform::DirAccess::owner_only,
                      platform::WhenExisting::make_private);
}

fs::path flat_perch_dir(std::string_view id) { return layout::flat_perch(ensure_qivery_dir(), id); }

fs::path flat_info_json_path(std::string_view id) { return layout::info_json_in(flat_perch_dir(id)); }

fs::path nested_perch_dir(std::string_view parent, std::string_view id) {
    return layout::nested_perch(ensure_qivery_dir(), parent, id);
}

bool is_idle_ready(std::string_view id) { return path_exists(idle_marker(id)); }

void set_idle_ready(std::string_view id) { (void)write_file(idle_marker(id), ""); }

void clear_idle_ready(std::string_view id) { remove_file_quietly(idle_marker(id)); }

void mark_has_messages(const fs::path& perch_dir) {
    (void)make_private_dirs(perch_dir);
    (void)write_file(layout::has_messages_in(perch_dir), "");
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
    if (text.empty()) return platform::write_private_file(path, text);
    return platform::replace_file(path, text);
}

std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
    return platform::make_private_directory(dir, platform::DirAccess::inherit, platform::WhenExisting::make_private);
}

void make_perch_private(const fs::path& perch_dir) {
    platform::make_private(perch_dir);
    std::error_code error;
    for (fs::directory_iterator entry(perch_dir, error), end; !error && entry != end; entry.increment(error)) {
        platform::make_private(entry->path());
    }
}

void make_shared_entries_private(const fs::path& home) {
    const fs::path qivery = layout::qivery(home);
    const std::string registry = path_text(layout::registry(qivery));
    for (const fs::path& entry : {qivery, layout::pulses(home), layout::registry(qivery),
                                  path_from_utf8(registry + "-wal"), path_from_utf8(registry + "-shm"),
                                  path_from_utf8(registry + "-journal")}) {
        platform::make_private(entry);
    }
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot open " + display_path(path) + " for reading: " + errno_text());
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return std::unexpected("cannot read " + display_path(path) + ": " + errno_text());
    }
    return std::move(content).str();
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void remove_file_quietly(const fs::path& path) { (void)platform::remove_file(path); }

}  // namespace qiv
