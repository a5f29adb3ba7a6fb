// The home directory, the shared directories inside it, the marker files of a
// perch, the whole-file text write and the normalised text form of a path.
//
// Where things lie is perch/layout's (pure). The ensure_* calls here, and
// home_dir() and the perch paths built on them, create what is missing (with
// parents) and throw FatalError with the fixed message when they cannot; nothing
// is cached, so a change of the environment takes effect at the next call.
//
// Everything qiv creates here is its user's alone (platform.h, "private files"):
// every directory and file qiv makes goes through these functions.
#pragma once

#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

#include "perch/layout.h"

namespace qiv {

namespace fs = std::filesystem;

/// YRN_HOME when set, valid and not empty ("Failed to create YRN_HOME directory"),
/// else default_home_dir() ("Failed to create yrn home directory"); created when missing.
/// A relative YRN_HOME is refused (FatalError "YRN_HOME must be an absolute path").
/// The cause of every creation failure begins with the path that failed.
fs::path home_dir();

/// The path home_dir() gives, with the same refusals, creating nothing.
fs::path resolve_home_dir();

/// What chose the home, for messages about it: "the home is set by
/// YRN_HOME=/srv/yrn", or "the home is the default, $XDG_DATA_HOME/yrn" (naming
/// the variable the default was built from).
std::string home_origin_text();

/// Why an existing home cannot hold perches, creating nothing: the home or one of
/// its shared folders (qivery, pulses, claims) is there but is not a directory,
/// worded "cannot use the home: PATH is not a directory (home_origin_text())".
/// Nothing when all is well, or when they do not exist yet.
std::optional<std::string> home_problem(const fs::path& home);

/// LOCALAPPDATA/yrn when set and not empty, else USERPROFILE/AppData/Local/yrn on
/// Windows. On POSIX the fallback after LOCALAPPDATA is $XDG_DATA_HOME/yrn (only
/// when absolute), then $HOME/.local/share/yrn. Throws "LOCALAPPDATA or USERPROFILE
/// must be set on Windows" when no rule applies, and "LOCALAPPDATA must be an
/// absolute path" for a relative one. Creates nothing.
fs::path default_home_dir();

/// home/claims, "Failed to create claims directory": the perches' claim locks, one
/// "<id>.lock" each (outside the perch directories, which a held file would keep
/// from being removed on Windows).
fs::path ensure_claims_dir();
/// home/qivery ("Failed to create qivery directory") and home/pulses ("Failed to
/// create pulse directory"), created private when missing (on Windows outside the
/// user's profile with an owner-only DACL); an existing one is made private.
fs::path ensure_qivery_dir();
fs::path ensure_pulses_dir();
/// The perch of an id without a parent, and of a nested one, in the qivery folder
/// (which they make exist).
fs::path flat_perch_dir(std::string_view id);
fs::path flat_info_json_path(std::string_view id);
fs::path nested_perch_dir(std::string_view parent, std::string_view id);

/// The ".idle-ready" marker of perch_path(id) with no parent. Failures ignored.
bool is_idle_ready(std::string_view id);
void set_idle_ready(std::string_view id);
void clear_idle_ready(std::string_view id);

/// Creates the directory when missing, then an empty ".has-messages". Failures ignored.
void mark_has_messages(const fs::path& perch_dir);

/// Replaces the file with `text`, whole or not at all (platform::replace_file); the
/// file is private. An empty text, a marker's, creates or empties the file in place
/// instead: emptying a file is one step already, and markers come often enough that
/// a flush to disk for each would cost.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text);

/// Creates the directory and its missing parents, private; an existing one is made
/// private. Error: the system's words (the caller names the path).
std::expected<void, std::string> make_private_dirs(const fs::path& dir);

/// Makes private what an earlier release left readable in a perch: the directory
/// and everything directly inside it (files, the inbox, the folder of nested
/// perches; those perches are their own listeners' business). Failures ignored.
void make_perch_private(const fs::path& perch_dir);

/// Makes private what an earlier release left readable among the shared entries
/// of `home`, those that exist: qivery/, pulses/ and the registry with its journal
/// files. For commands that only read: it creates nothing. Failures ignored.
void make_shared_entries_private(const fs::path& home);

/// The whole file as bytes, or the error.
std::expected<std::string, std::string> read_file(const fs::path& path);

/// True when the file system reports metadata for the path (any kind of entry).
bool path_exists(const fs::path& path);

/// Removes one file; failures ignored.
void remove_file_quietly(const fs::path& path);

/// Path as UTF-8 text (invalid parts become U+FFFD), backslashes turned into
/// slashes, one leading "//?/" removed.
std::string display_path(const fs::path& path);

/// The path's text with invalid parts replaced by U+FFFD (no other change).
std::string path_text(const fs::path& path);

/// A path built from UTF-8 text.
fs::path path_from_utf8(std::string_view text);

}  // namespace qiv
