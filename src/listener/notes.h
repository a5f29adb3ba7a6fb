// The sign-off clean-up of a perch's markers, and the perch notes (commune,
// signoff) that the agent's host leaves in <cwd>/.claude.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace qiv {

class AgentListener;

/// Removes ready, poison, .idle-ready, .has-messages and inbox/*.msg; errors ignored.
void clear_perch_status(const std::filesystem::path& perch_dir);

/// Removes the entries of <perch>/inbox whose extension is exactly ".msg"; errors ignored.
void remove_inbox_messages(const std::filesystem::path& perch_dir);

struct PerchNote {
    std::string kind;  // "commune" or "signoff"
    std::string path;  // display_path of the canonical (else joined) path
    bool operator==(const PerchNote&) const = default;
};

/// The two note files of a perch under a note base (<cwd> at start-up); both
/// empty for an empty base.
struct NoteFiles {
    std::filesystem::path commune;
    std::filesystem::path signoff;
};
NoteFiles note_files(const std::filesystem::path& base, std::string_view id);

/// What a scan last found, kept by a caller that scans every turn: a note's path
/// is resolved again only when the file's stamp moves.
struct NoteScanCache {
    struct Seen {
        std::optional<platform::FileStamp> stamp;
        std::string shown;
    };
    Seen commune;
    Seen signoff;
};

std::vector<PerchNote> scan_perch_notes(const NoteFiles& files, NoteScanCache* cache = nullptr);
std::vector<PerchNote> take_new_notes(std::set<std::string>& seen, const std::vector<PerchNote>& found);

struct NoteContext {
    std::string_view id;
    const NoteFiles& files;
    std::set<std::string>& seen;
    std::chrono::system_clock::time_point listener_start;
    const std::filesystem::path& ready_file;
    AgentListener& listener;
    const std::filesystem::path& perch_dir;
    NoteScanCache* cache = nullptr;
};

/// One note step of the wait loop. Forwards each new note as a file-drop event to
/// "<id>-psyche", straight into its spool (never waiting on its listener); judges
/// signoff notes. Returns 0 when a fresh signoff note ended
/// the listener (line printed, ready removed, listener closed, markers cleared);
/// the caller then ends the process with it. Nothing otherwise.
std::optional<int> handle_perch_notes(NoteContext context);

}  // namespace qiv
