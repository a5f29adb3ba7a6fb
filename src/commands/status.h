// The listener's status and warning lines on stderr, the sign-off clean-up of a
// perch's markers, and the perch notes (commune, signoff) in <cwd>/.claude.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

class AgentListener;

inline constexpr std::string_view kMarkOk = "\u2713";     // ✓
inline constexpr std::string_view kMarkStop = "\u2716";   // ✖

/// ESC[36m{mark} {text}ESC[0m\n on stderr.
void print_status(std::string_view mark, std::string_view text);
/// ESC[31m⚠ {text}ESC[0m\n on stderr.
void print_warning(std::string_view text);
/// The exact bytes of the two lines, for tests and for the writers above.
std::string status_line(std::string_view mark, std::string_view text);
std::string warning_line(std::string_view text);

/// Removes ready, poison, .idle-ready, .has-messages and inbox/*.msg; errors ignored.
void clear_perch_status(const std::filesystem::path& perch_dir);

/// Removes the entries of <perch>/inbox whose extension is exactly ".msg"; errors ignored.
void remove_inbox_messages(const std::filesystem::path& perch_dir);

struct PerchNote {
    std::string kind;  // "commune" or "signoff"
    std::string path;  // display_path of the canonical (else joined) path
    bool operator==(const PerchNote&) const = default;
};

std::vector<PerchNote> scan_perch_notes(const std::filesystem::path& base, std::string_view id);
std::vector<PerchNote> take_new_notes(std::set<std::string>& seen, const std::vector<PerchNote>& found);

struct NoteContext {
    std::string_view id;
    const std::filesystem::path& note_base;
    std::set<std::string>& seen;
    std::chrono::system_clock::time_point listener_start;
    const std::filesystem::path& ready_file;
    AgentListener& listener;
    const std::filesystem::path& perch_dir;
};

/// One note step of the wait loop. Forwards each new note as a file-drop event to
/// "<id>-psyche"; judges signoff notes. Returns 0 when a fresh signoff note ended
/// the listener (line printed, ready removed, listener closed, markers cleared);
/// the caller then ends the process with it. Nothing otherwise.
std::optional<int> handle_perch_notes(NoteContext context);

}  // namespace qiv
