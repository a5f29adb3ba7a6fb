/*
 * Delivers due pulses into a perch's spool and then brings the listener's cached list back in line
 * with the pulse file. A drain passes the cache through the firing pass, which splits it into
 * fired entries and those still waiting, with a series' next firing among the latter. Delivery
 * comes before removal from disk, so a process that stops in between leaves the entry in the file
 * instead of losing it. The fired list then drives the locked rewrite, whose outcome decides what
 * the cache holds next.
 */
#include "pulses/pulse_firing.h"

#include <cstdio>
#include <utility>

#include "perch/home.h"
#include "platform/console.h"
#include "pulses/disk_pulses.h"
#include "pulses/pulse_series.h"
#include "store/spool.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

/// Quotes like the debug form of a string: quote, backslash and control
/// characters escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        unsigned code = 0;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            code = static_cast<unsigned char>(text[++i]);  // C1 control
        } else if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\') {
            code = byte;
        } else {
            // Other bytes from 0x80 up also pass through here, which keeps multi-byte characters
            // intact.
            out += static_cast<char>(byte);
            continue;
        }
        switch (code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
                out += buffer;
            }
        }
    }
    return out + "\"";
}

// Two entries come out as [(100, "a"), (200, "b")]; a repetition is not shown.
std::string debug_entries(const std::vector<PulseEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += "(" + std::to_string(entries[i].epoch) + ", " + debug_quoted(entries[i].message) + ")";
    }
    return out + "]";
}

}  // namespace

std::string pulse_message_body(std::string_view target, std::string_view fired, std::string_view message) {
    std::string body = "TIMED PULSE (target=";
    body.append(target).append("; fired=").append(fired).append("): ").append(message);
    return body;
}

// Returns nothing, so a failed enqueue reaches stderr but not the caller, which counts the entry
// as fired either way.
void fire_pulse(const PulseEntry& entry, std::string_view id, SpoolSession* spool) {
    const std::string fired = pulse_time_text(wall_clock_secs());
    const std::string target = pulse_time_text(entry.epoch);
    if (trace_enabled()) {
        write_stderr_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" + target +
                          " message=" + entry.message);
    }
    const std::string body = pulse_message_body(target, fired, entry.message);
    (void)ensure_qivery_dir();

    // Stays empty only if the enqueue threw, which keeps an exception apart from an error the
    // spool returned.
    std::optional<SpoolResult<void>> outcome;
    try {
        outcome = spool ? spool->enqueue(id, body) : enqueue_message_by_id(id, id, body);
    } catch (...) {
        // Whatever went wrong inside the spool, the listener has to keep running.
    }
    const std::string perch(id);
    if (!outcome) {
        write_stderr_line("[FIRE-PANIC] " + perch + ": Any { .. }");
    } else if (!*outcome) {
        write_stderr_line("[FIRE-ERROR] spool write failed for " + perch + ": " + outcome->error().message);
    } else if (trace_enabled()) {
        write_stderr_line("[FIRE] spooled to " + perch);
    }
}

FireResult fire_due_pulses(const std::vector<PulseEntry>& entries, std::string_view id, SpoolSession* spool,
                           std::optional<std::int64_t> now) {
    // One reading of the clock serves the whole pass, so all entries are judged against the same
    // second.
    const std::int64_t at = now ? *now : wall_clock_secs();
    FireResult result;
    for (const auto& entry : entries) {
        // An entry due exactly now fires: with `at` 150, epochs 100 and 150 fire and 151 waits.
        if (entry.epoch > at) {
            result.remaining.push_back(entry);
            continue;
        }
        fire_pulse(entry, id, spool);
        auto next = next_in_series(entry, at);
        // Copied here before the move below empties it; both lists need the next firing, one for
        // the cache and one for the file.
        if (next) result.remaining.push_back(*next);
        result.fired.push_back(FiredPulse{entry, std::move(next)});
    }
    return result;
}

std::optional<platform::FileStamp> drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view id,
                                                        const fs::path& pulse_file, SpoolSession* spool) {
    if (trace_enabled()) write_stderr_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
    if (cache.empty()) {
        if (trace_enabled()) write_stderr_line("[DRAIN-DEBUG] cache empty, returning early");
        return std::nullopt;
    }
    if (trace_enabled()) {
        write_stderr_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(wall_clock_secs()) +
                          ", entries: " + debug_entries(cache));
    }
    FireResult result = fire_due_pulses(cache, id, spool);
    if (trace_enabled()) {
        write_stderr_line("[DRAIN-DEBUG] fired=" + std::to_string(result.fired.size()) +
                          ", remaining=" + std::to_string(result.remaining.size()));
    }
    // Nothing was due, so the cache already equals the remaining list and the file is neither
    // locked nor rewritten. The caller gets no stamp, as with an empty cache.
    if (result.fired.empty()) return std::nullopt;

    // The file may have gained pulses since the cache was loaded: what is on disk
    // after the removal is the truth, and its stamp names the version the cache now
    // holds. A deleted file means no pulses; an unreadable one leaves the cache to
    // the listener's next look at the file.
    DiskPulses after = remove_fired_from_disk(pulse_file, result.fired);
    switch (after.outcome) {
        case ReadOutcome::read: cache = std::move(after.loaded.entries); break;
        case ReadOutcome::missing: cache.clear(); break;
        // The remaining list lacks the entries just fired, so they do not fire again from the
        // cache, while a series carries on with its next firing.
        case ReadOutcome::unreadable: cache = std::move(result.remaining); break;
    }
    return after.loaded.stamp;
}

}  // namespace qiv
