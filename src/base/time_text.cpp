/*
 * Turns user-written times and spans into seconds, and seconds back into short texts.
 * parse_due_time picks one of three readers by the shape of the text; the date-time and clock-time
 * readers share the Reader cursor, read_clock and local_to_epoch, which asks the caller's offset
 * function what the local clock shows. Parsing failures come back as one-line error texts, mostly
 * from forms_error. The duration functions stand apart from this and need neither a zone nor the
 * current time.
 */
#include "base/time_text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace qiv {
namespace {

constexpr int kPacificStandard = -8 * 3600;
constexpr int kPacificDaylight = -7 * 3600;

constexpr std::int64_t kSecsPerDay = 86400;

/// A small cursor over the text of a due time.
struct Reader {
    // A failed take or digits leaves `pos` where it was, so a caller may try another form at the
    // same place. `pos` stays at or below text.size(), which keeps the unsigned subtraction in
    // digits() from wrapping.
    std::string_view text;
    std::size_t pos = 0;

    bool done() const { return pos == text.size(); }
    bool take(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    bool take_any(std::string_view set) {
        if (pos < text.size() && set.find(text[pos]) != std::string_view::npos) {
            ++pos;
            return true;
        }
        return false;
    }
    /// Exactly `count` ASCII digits.
    std::optional<int> digits(std::size_t count) {
        if (text.size() - pos < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos += count;
        return value;
    }
};

struct ClockTime {
    int hour = 0, minute = 0, second = 0;
};

// A lone "-" is refused, and so is a leading "+"; this matches what std::from_chars reads in
// parse_due_time.
bool is_epoch_text(std::string_view text) {
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// "HH:MM[:SS]" from the reader's position; the hour has one or two digits when
/// `loose_hour`, else exactly two.
std::optional<ClockTime> read_clock(Reader& in, bool loose_hour) {
    ClockTime clock;
    auto hour = in.digits(2);
    // For "9:30" the two-digit read stops at the colon without moving, so this second try starts
    // at the 9 again.
    if (!hour && loose_hour) hour = in.digits(1);
    if (!hour || !in.take(':')) return std::nullopt;
    auto minute = in.digits(2);
    if (!minute) return std::nullopt;
    clock.hour = *hour;
    clock.minute = *minute;
    if (in.take(':')) {
        auto second = in.digits(2);
        if (!second) return std::nullopt;
        clock.second = *second;
    }
    return clock;
}

std::int64_t seconds_of_day(const ClockTime& clock) {
    return clock.hour * 3600 + clock.minute * 60 + clock.second;
}

/// The instant at which the local clock shows `local_secs` (seconds since the epoch
/// as if local time were UTC). Where the clock shows that time twice (the hour the
/// clocks go back), the earlier; where never (the hour they skip), the later guess.
std::int64_t local_to_epoch(std::int64_t local_secs, const UtcOffsetAt& offset_at) {
    const int first_offset = offset_at(local_secs);
    const std::int64_t first = local_secs - first_offset;
    // The first offset was looked up as if local time were UTC, hours away from the true instant,
    // so it is checked again at the guess. With clocks going from -8 h to -7 h at 10:00 UTC, local
    // 04:00 first gives 12:00 UTC, where -7 h holds; the second guess is 11:00 UTC, which also has
    // -7 h and is returned.
    const int second_offset = offset_at(first);
    if (second_offset == first_offset) return first;
    const std::int64_t second = local_secs - second_offset;
    if (offset_at(second) == second_offset) return std::min(first, second);
    // Neither guess agrees with its own offset, as for local 02:30 on that same day: the guesses
    // are 10:30 and 09:30 UTC, and 10:30 UTC, shown locally as 03:30, is returned.
    return std::max(first, second);
}

std::string forms_error(std::string_view text) {
    return "'" + std::string(text) +
           "' is not a time: give seconds since the epoch, a date-time like 2026-12-15T14:30 (optionally "
           "with :SS and Z or +01:00) or a clock time like 14:30";
}

std::expected<std::int64_t, std::string> read_date_time(std::string_view text, const UtcOffsetAt& offset_at) {
    Reader in{text};
    auto year = in.digits(4);
    if (!year || !in.take('-')) return std::unexpected(forms_error(text));
    auto month = in.digits(2);
    if (!month || !in.take('-')) return std::unexpected(forms_error(text));
    auto day = in.digits(2);
    if (!day || !in.take_any("Tt ")) return std::unexpected(forms_error(text));
    auto clock = read_clock(in, false);
    if (!clock) return std::unexpected(forms_error(text));
    // Stays empty when the text names no zone, which is different from 0 for "Z": only the empty
    // case goes through the local offset.
    std::optional<int> offset;
    if (in.take_any("Zz")) {
        offset = 0;
    } else if (!in.done()) {
        // Kept before take_any moves past it, since take_any reports only that one of the two
        // signs was there. The done() test above makes the index valid.
        const char sign = text[in.pos];
        if (!in.take_any("+-")) return std::unexpected(forms_error(text));
        auto hours = in.digits(2);
        if (!hours) return std::unexpected(forms_error(text));
        int minutes = 0;
        // Minutes may be missing, and the colon before them too, so "+01", "+0100" and "+01:00"
        // all give 3600.
        if (!in.done()) {
            in.take(':');
            auto value = in.digits(2);
            if (!value) return std::unexpected(forms_error(text));
            minutes = *value;
        }
        if (*hours > 23 || minutes > 59) {
            return std::unexpected("'" + std::string(text) + "' has an offset from UTC that does not exist");
        }
        offset = (sign == '-' ? -1 : 1) * (*hours * 3600 + minutes * 60);
    }
    if (!in.done()) return std::unexpected(forms_error(text));

    using namespace std::chrono;
    // Building the date checks nothing, so "2026-02-30" gets this far and is turned away only by
    // ok(). sys_days must come after that check, or it would count on into March.
    const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) return std::unexpected("'" + std::string(text) + "' names a day that does not exist");
    // Second 60 is refused as well, so a leap second cannot be written.
    if (clock->hour > 23 || clock->minute > 59 || clock->second > 59) {
        return std::unexpected("'" + std::string(text) + "' names a time of day that does not exist");
    }
    const std::int64_t as_utc =
        static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * kSecsPerDay + seconds_of_day(*clock);
    // An offset east of UTC is ahead of it, hence the subtraction: 14:30+01:00 is 13:30 UTC.
    if (offset) return as_utc - *offset;
    return local_to_epoch(as_utc, offset_at);
}

std::expected<std::int64_t, std::string> read_clock_time(std::string_view text, std::int64_t now_secs,
                                                         const UtcOffsetAt& offset_at) {
    Reader in{text};
    auto clock = read_clock(in, true);
    if (!clock || !in.done()) return std::unexpected(forms_error(text));
    if (clock->hour > 23 || clock->minute > 59 || clock->second > 59) {
        return std::unexpected("'" + std::string(text) + "' names a time of day that does not exist");
    }
    const std::int64_t local_now = now_secs + offset_at(now_secs);
    std::int64_t local_day = local_now / kSecsPerDay;
    // Integer division truncates toward zero, but days must round down: a `local_now` of -1 gives
    // day 0 with remainder -1, and belongs to day -1.
    if (local_now % kSecsPerDay < 0) --local_day;
    for (int ahead = 0; ahead < 3; ++ahead) {
        // Through the calendar, not by adding 24 hours: a day with a clock change
        // is not 24 hours long.
        const std::int64_t due = local_to_epoch((local_day + ahead) * kSecsPerDay + seconds_of_day(*clock), offset_at);
        // Strictly later than now: "14:30" given at exactly 14:30:00 means tomorrow.
        if (due > now_secs) return due;
    }
    return std::unexpected(forms_error(text));
}

}  // namespace

// Goes by the offset alone, so any zone eight hours behind UTC is labelled "PST".
std::string_view zone_label(int utc_offset_secs) {
    if (utc_offset_secs == kPacificStandard) return "PST";
    if (utc_offset_secs == kPacificDaylight) return "PDT";
    return "PT";
}

std::optional<std::string> millisecond_epoch_refusal(std::int64_t epoch_secs) {
    // Both bounds are exclusive: 99999999999 passes, while 100000000000 and -100000000000 are
    // refused.
    if (epoch_secs < kMillisecondEpochs && epoch_secs > -kMillisecondEpochs) return std::nullopt;
    return std::to_string(epoch_secs) + " looks like milliseconds since the epoch; give seconds (" +
           std::to_string(epoch_secs / 1000) + ")";
}

std::expected<std::int64_t, std::string> parse_due_time(std::string_view text, std::int64_t now_secs,
                                                        const UtcOffsetAt& offset_at) {
    if (is_epoch_text(text)) {
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The text is known to be digits with an optional minus, so a failure here means the
        // number does not fit in 64 bits.
        if (ec != std::errc{} || end != text.data() + text.size()) {
            return std::unexpected("'" + std::string(text) + "' is out of range for seconds since the epoch");
        }
        if (auto refusal = millisecond_epoch_refusal(value)) return std::unexpected(*refusal);
        return value;
    }
    // The length is tested first so that text[4] exists. A bare date such as "2026-12-15" has only
    // ten characters, goes to the clock reader and fails there with the list of forms.
    if (text.size() > 10 && text[4] == '-') return read_date_time(text, offset_at);
    return read_clock_time(text, now_secs, offset_at);
}

std::expected<std::int64_t, std::string> parse_duration(std::string_view text) {
    auto not_a_duration = [&] {
        return std::unexpected("'" + std::string(text) +
                               "' is not a duration: give seconds (90) or numbers with the units d, h, m, s, largest "
                               "first (90s, 15m, 1h30m, 1d)");
    };
    auto out_of_range = [&] { return std::unexpected("'" + std::string(text) + "' is too long a time"); };
    if (text.empty()) return not_a_duration();
    constexpr std::string_view kUnits = "dhms";
    constexpr std::int64_t kUnitSecs[] = {kSecsPerDay, 3600, 60, 1};
    std::int64_t total = 0;
    std::size_t pos = 0;
    std::size_t next_unit = 0;  // units come largest first, each once
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // Also refuses signs and spaces, so `value` and `total` are never negative.
        if (end == pos) return not_a_duration();
        std::int64_t value = 0;
        auto [stop, ec] = std::from_chars(text.data() + pos, text.data() + end, value);
        if (ec == std::errc::result_out_of_range) return out_of_range();
        if (ec != std::errc{} || stop != text.data() + end) return not_a_duration();
        std::int64_t unit_secs = 1;
        if (end == text.size()) {
            if (pos != 0) return not_a_duration();  // "1h30": the last number needs its unit
        } else {
            // Searching from `next_unit` enforces the order: in "1h30m" h is found at 1 and m at
            // 2, but in "30m1h" the search for h starts at 3 and fails. A repeated unit fails the
            // same way.
            const std::size_t unit = kUnits.find(text[end], next_unit);
            if (unit == std::string_view::npos) return not_a_duration();
            unit_secs = kUnitSecs[unit];
            next_unit = unit + 1;
            ++end;
        }
        // Divides instead of multiplying so that the check itself cannot overflow; once it passes,
        // the sum below fits.
        if (value > (std::numeric_limits<std::int64_t>::max() - total) / unit_secs) return out_of_range();
        total += value * unit_secs;
        pos = end;
    }
    return total;
}

// Takes each unit out of what the larger ones left: 5400 gives "1h", then 1800 remains and gives
// "30m". Days have no upper limit, and parse_duration reads the result back to the same count.
std::string duration_form(std::int64_t secs) {
    if (secs <= 0) return "0s";
    std::string text;
    const std::pair<std::int64_t, char> units[] = {{kSecsPerDay, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
    for (const auto& [size, unit] : units) {
        if (secs >= size) {
            text += std::to_string(secs / size) + unit;
            secs %= size;
        }
    }
    return text;
}

std::string duration_text(std::int64_t secs) {
    // Negates in unsigned arithmetic because the lowest int64 value has no positive counterpart in
    // the signed type.
    const std::uint64_t span = secs < 0 ? 0 - static_cast<std::uint64_t>(secs) : static_cast<std::uint64_t>(secs);
    auto two_units = [](std::uint64_t big, std::string_view big_unit, std::uint64_t small, std::string_view small_unit) {
        std::string text = std::to_string(big) + " " + std::string(big_unit);
        // A zero second unit is left out, so 7200 reads "2 h".
        if (small != 0) text += " " + std::to_string(small) + " " + std::string(small_unit);
        return text;
    };
    if (span < 60) return std::to_string(span) + " s";
    if (span < 3600) return two_units(span / 60, "min", span % 60, "s");
    if (span < 86400) return two_units(span / 3600, "h", span % 3600 / 60, "min");
    // Anything below the second unit is cut off, not rounded: 3 days, 4 hours and 59 minutes read
    // "3 d 4 h".
    return two_units(span / 86400, "d", span % 86400 / 3600, "h");
}

}  // namespace qiv
