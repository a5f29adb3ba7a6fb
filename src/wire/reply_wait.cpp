#include "wire/reply_wait.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "perch/naming.h"
#include "platform/platform.h"
#include "store/reply_view.h"
#include "wire/frame_codec.h"

namespace qiv {
namespace {

using std::chrono::steady_clock;

// How often the spool's stamps are compared; a changed one is looked into at once.
constexpr std::chrono::milliseconds kStampCheck{100};
// A look regardless of the stamps: a change within one tick of a coarse file time
// leaves them as they were.
constexpr std::chrono::milliseconds kLookAnyway{2000};

struct SpoolFiles {
    std::filesystem::path database;
    std::filesystem::path wal;

    std::pair<std::optional<platform::FileStamp>, std::optional<platform::FileStamp>> stamps() const {
        return {platform::file_stamp(database), platform::file_stamp(wal)};
    }
};

SpoolFiles spool_files_of(std::string_view asker) {
    const auto dir = perch_path(asker);
    return SpoolFiles{dir / "spool.db", dir / "spool.db-wal"};
}

}  // namespace

std::expected<ReplyMark, std::string> mark_before_asking(std::string_view asker) {
    if (auto valid = validate_perch_id(asker); !valid) return std::unexpected(valid.error());
    auto newest = newest_message_id(spool_files_of(asker).database);
    if (!newest) return std::unexpected(newest.error().message);
    return ReplyMark{std::string(asker), *newest};
}

std::expected<std::optional<Reply>, std::string> wait_for_reply(const ReplyMark& mark, std::string_view from,
                                                                steady_clock::time_point deadline,
                                                                std::stop_token stop) {
    const SpoolFiles files = spool_files_of(mark.asker);
    std::mutex mutex;
    std::condition_variable_any wake;
    decltype(files.stamps()) seen;
    bool first = true;
    auto last_look = steady_clock::now();
    for (;;) {
        const auto now = steady_clock::now();
        // The last turn looks whatever the stamps say: an answer that came just
        // before the end still counts.
        const bool over = now >= deadline || stop.stop_requested();
        auto stamps = files.stamps();
        if (first || over || stamps != seen || now - last_look >= kLookAnyway) {
            first = false;
            seen = stamps;
            last_look = now;
            auto found = first_message_from(files.database, from, mark.after);
            if (found && *found) {
                // A listener of an earlier release spools an urgent frame with its mark.
                if ((*found)->body.starts_with(kUrgentLine)) (*found)->body.erase(0, kUrgentLine.size());
                return Reply{.from = (*found)->from, .body = std::move((*found)->body), .created_at = (*found)->created_at};
            }
            // A spool held by a writer for longer than the engine waits is looked at again.
            if (!found && found.error().kind != ReadFailure::Kind::locked) {
                return std::unexpected(found.error().message);
            }
        }
        if (over) return std::nullopt;
        std::unique_lock lock(mutex);
        const auto until = std::min(deadline, steady_clock::now() + kStampCheck);
        wake.wait_until(lock, stop, until, [] { return false; });
    }
}

}  // namespace qiv
