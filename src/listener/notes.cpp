#include "listener/notes.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "listener/event_writer.h"
#include "listener/status_lines.h"
#include "perch/home.h"
#include "platform/platform.h"
#include "platform/console.h"
#include "store/spool.h"
#include "listener/registration.h"

namespace qiv {
namespace {

constexpr std::string_view kCommune = "commune";
constexpr std::string_view kSignoff = "signoff";

fs::path note_file(const fs::path& base, std::string_view id, std::string_view kind) {
    std::string name;
    name.append(id).append("-").append(kind).append(".md");
    return base / ".claude" / path_from_utf8(name);
}

// A note whose time cannot be read is treated as left over from an earlier run,
// so that an unreadable file never stops a listener. The platform stamp keeps the
// sub-second part everywhere, which a note written just after the start needs.
bool is_stale(const fs::path& note, std::chrono::system_clock::time_point listener_start) {
    auto stamp = platform::file_stamp(note);
    if (!stamp) {
        return true;
    }
    auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp->mtime_ns)));
    return written < listener_start;
}

// Straight into the companion's spool, where its listener finds it as it finds
// any message spooled while it could not be reached: a send over the wire would
// hold this listener's loop for seconds (connect, owner look-up, the answer) while
// frames it has read wait unanswered. The row is committed when this returns.
void forward_note(std::string_view id, const PerchNote& note) {
    std::string psyche(id);
    psyche.append("-psyche");
    try {
        if (auto kept = enqueue_message_by_id(psyche, id, render_file_drop(note.kind, note.path, id)); !kept) {
            trace_line("[TRACE] could not forward a " + note.kind + " note to " + psyche + ": " + kept.error().message);
        }
    } catch (...) {
        // The psyche companion is optional; a failed forward must not stop the listener.
    }
}

}  // namespace

void remove_inbox_messages(const fs::path& perch_dir) {
    std::error_code error;
    fs::directory_iterator entries(perch_dir / "inbox", error);
    if (error) {
        return;
    }
    // Collect first: removing while iterating leaves the iterator's position unspecified.
    std::vector<fs::path> doomed;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            break;
        }
        // extension() of the bare name ".msg" is empty, so that file stays.
        if (path_text(entries->path().extension()) == ".msg") {
            doomed.push_back(entries->path());
        }
    }
    for (const auto& path : doomed) {
        remove_file_quietly(path);
    }
}

void clear_perch_status(const fs::path& perch_dir) {
    remove_file_quietly(ready_in(perch_dir));
    remove_file_quietly(perch_dir / "poison");
    remove_file_quietly(perch_dir / ".idle-ready");
    remove_file_quietly(perch_dir / ".has-messages");

    remove_inbox_messages(perch_dir);
}

NoteFiles note_files(const fs::path& base, std::string_view id) {
    if (base.empty()) return NoteFiles{};
    return NoteFiles{note_file(base, id, kCommune), note_file(base, id, kSignoff)};
}

std::vector<PerchNote> scan_perch_notes(const NoteFiles& files, NoteScanCache* cache) {
    std::vector<PerchNote> found;
    for (auto kind : {kCommune, kSignoff}) {
        const bool commune = kind == kCommune;
        const auto& joined = commune ? files.commune : files.signoff;
        if (!path_exists(joined)) {
            continue;
        }
        auto stamp = platform::file_stamp(joined);
        NoteScanCache::Seen* seen = cache ? (commune ? &cache->commune : &cache->signoff) : nullptr;
        if (seen && stamp && seen->stamp == stamp) {
            found.push_back(PerchNote{std::string(kind), seen->shown});
            continue;
        }
        auto resolved = platform::canonical_path(joined);
        found.push_back(PerchNote{std::string(kind), display_path(resolved ? *resolved : joined)});
        if (seen) *seen = NoteScanCache::Seen{stamp, found.back().path};
    }
    return found;
}

std::vector<PerchNote> take_new_notes(std::set<std::string>& seen, const std::vector<PerchNote>& found) {
    std::erase_if(seen, [&](const std::string& path) {
        return std::none_of(found.begin(), found.end(), [&](const PerchNote& note) { return note.path == path; });
    });
    std::vector<PerchNote> fresh;
    for (const auto& note : found) {
        if (seen.insert(note.path).second) {
            fresh.push_back(note);
        }
    }
    return fresh;
}

std::optional<int> handle_perch_notes(NoteContext context) {
    // Without a working directory at start-up there is no note directory to watch.
    if (context.files.commune.empty()) {
        return std::nullopt;
    }
    auto fresh = take_new_notes(context.seen, scan_perch_notes(context.files, context.cache));
    for (const auto& note : fresh) {
        forward_note(context.id, note);
        if (note.kind != kSignoff) {
            continue;
        }
        std::string id(context.id);
        if (is_stale(context.files.signoff, context.listener_start)) {
            print_status(kMarkOk, "INIT-STALE-SIGNOFF:" + id + " (file_drop emitted; listener continues)");
            continue;
        }
        print_status(kMarkStop, "STOP:" + id + " (signoff dropped)");
        remove_file_quietly(context.ready_file);
        close_listener(context.listener);
        clear_perch_status(context.perch_dir);
        return 0;
    }
    return std::nullopt;
}

}  // namespace qiv
