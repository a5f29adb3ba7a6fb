/*
 * Works out when a pulse or series fires and words the result for people, using only the values
 * handed in plus the platform's local time. first_pulse_epoch places the start of a schedule;
 * after a firing, next_in_series derives the successor from the fired entry and stays on the grid
 * set by its epoch. firings_left applies the same bounds without firing anything, and series_text
 * puts them into words. Entries with no repeat, or with a period of zero or less, count as
 * one-shots throughout. Nothing here locks or writes a file.
 */
#include "pulses/pulse_series.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/clock.h"
#include "platform/timestamp.h"

namespace qiv {
namespace {

std::string two_digits(int value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

}  // namespace

std::expected<std::int64_t, FirstPulseError> first_pulse_epoch(std::optional<std::int64_t> at,
                                                               std::optional<std::int64_t> ahead,
                                                               const std::optional<PulseRepeat>& repeat,
                                                               std::int64_t now) {
    std::int64_t epoch = 0;
    // A given time wins over the other two and is taken as it stands, even when it lies before
    // now.
    if (at) {
        epoch = *at;
    } else {
        // A series without a first time starts one period from now.
        const std::int64_t span = ahead ? *ahead : repeat->every_secs;
        if (span < 0) return std::unexpected(FirstPulseError{FirstPulseError::Kind::negative_ahead});
        // Comparing with the room left above now avoids a signed overflow in the addition: with
        // now at 1000, the largest span accepted is the maximum minus 1000.
        if (span > std::numeric_limits<std::int64_t>::max() - now) {
            return std::unexpected(FirstPulseError{FirstPulseError::Kind::past_largest_epoch});
        }
        epoch = now + span;
    }
    // An end equal to the first epoch passes and gives a series of a single firing.
    if (repeat && repeat->until && *repeat->until < epoch) {
        return std::unexpected(FirstPulseError{FirstPulseError::Kind::until_before_first, epoch});
    }
    return epoch;
}

std::string pulse_time_text(std::int64_t epoch) {
    auto local = platform::local_time(epoch);
    if (!local) return std::to_string(epoch);
    char year[32];
    std::snprintf(year, sizeof year, "%04d", local->year);
    const int offset = local->utc_offset_secs;
    // The sign is set aside first, since / and % on a negative offset would put a minus into both
    // fields: -12600 gives 3 and 30, shown as -03:30.
    const int magnitude = offset < 0 ? -offset : offset;
    return std::string(year) + "-" + two_digits(local->month) + "-" + two_digits(local->day) + "T" +
           two_digits(local->hour) + ":" + two_digits(local->minute) + ":" + two_digits(local->second) +
           (offset < 0 ? "-" : "+") + two_digits(magnitude / 3600) + ":" + two_digits(magnitude % 3600 / 60);
}

// With epoch 1000, period 60 and now 1130, behind is 130, advance is (2 + 1) * 60 = 180 and the
// next epoch is 1180; 1060 and 1120 are skipped.
std::optional<PulseEntry> next_in_series(const PulseEntry& fired, std::int64_t now) {
    if (!fired.repeat || fired.repeat->every_secs <= 0) return std::nullopt;
    const PulseRepeat& repeat = *fired.repeat;
    if (repeat.remaining && *repeat.remaining <= 1) return std::nullopt;
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t after = std::max(now, fired.epoch);
    if (after > kLargest - repeat.every_secs) return std::nullopt;
    // The next epoch lies in (after, after + every], so it fits; unsigned arithmetic
    // keeps the steps there exact whatever the sign of the epoch.
    const std::uint64_t behind = static_cast<std::uint64_t>(after) - static_cast<std::uint64_t>(fired.epoch);
    const auto every = static_cast<std::uint64_t>(repeat.every_secs);
    const std::uint64_t advance = (behind / every + 1) * every;
    const auto next = static_cast<std::int64_t>(static_cast<std::uint64_t>(fired.epoch) + advance);
    if (repeat.until && next > *repeat.until) return std::nullopt;
    PulseEntry successor = fired;
    successor.epoch = next;
    // One firing costs one count, however many periods the advance skipped.
    if (successor.repeat->remaining) --*successor.repeat->remaining;
    return successor;
}

// Works on its own copy, and the stable sort leaves pulses of equal epoch in file order.
std::vector<PulseEntry> pending_pulses(std::vector<PulseEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PulseEntry& a, const PulseEntry& b) { return a.epoch < b.epoch; });
    return entries;
}

std::optional<std::int64_t> firings_left(const PulseEntry& entry) {
    if (!entry.repeat || entry.repeat->every_secs <= 0) return std::nullopt;
    std::optional<std::int64_t> left = entry.repeat->remaining;
    if (const auto& until = entry.repeat->until) {
        // The pending one, and one per whole period up to the end.
        std::int64_t by_end = 1;
        if (*until > entry.epoch) {
            const std::uint64_t span = static_cast<std::uint64_t>(*until) - static_cast<std::uint64_t>(entry.epoch);
            const std::uint64_t periods = span / static_cast<std::uint64_t>(entry.repeat->every_secs);
            constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            // The test comes before the + 1, which would overflow at the largest value.
            by_end = periods >= kMost ? std::numeric_limits<std::int64_t>::max()
                                      : static_cast<std::int64_t>(periods) + 1;
        }
        left = left ? std::min(*left, by_end) : by_end;
    }
    return left;
}

std::string series_text(const PulseEntry& entry) {
    if (!entry.repeat || entry.repeat->every_secs <= 0) return {};
    std::string text = "every " + duration_form(entry.repeat->every_secs);
    if (entry.repeat->until) text += " until " + pulse_time_text(*entry.repeat->until);
    if (auto left = firings_left(entry)) text += ", " + std::to_string(*left) + " left";
    return text;
}

std::optional<std::int64_t> next_future_epoch(const std::vector<PulseEntry>& entries) {
    const std::int64_t now = wall_clock_secs();
    std::optional<std::int64_t> next;
    for (const auto& entry : entries) {
        // Overdue entries are passed over, and so is one due at this very second.
        if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
    }
    return next;
}

std::optional<std::int64_t> earliest_epoch(const std::vector<PulseEntry>& entries) {
    auto it = std::min_element(entries.begin(), entries.end(),
                               [](const PulseEntry& a, const PulseEntry& b) { return a.epoch < b.epoch; });
    if (it == entries.end()) return std::nullopt;
    return it->epoch;
}

}  // namespace qiv
