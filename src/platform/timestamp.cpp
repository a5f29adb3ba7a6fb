#include "platform/timestamp.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "platform/platform.h"

namespace qiv {
namespace {

constexpr int kPacificStandard = -8 * 3600;
constexpr int kPacificDaylight = -7 * 3600;

/// Local calendar fields of `epoch_secs`; UTC when the platform cannot convert.
platform::LocalTime local_or_utc(std::int64_t epoch_secs) {
    if (auto local = platform::local_time(epoch_secs)) return *local;
    using namespace std::chrono;
    sys_seconds instant{seconds{epoch_secs}};
    auto day = floor<days>(instant);
    year_month_day date{day};
    hh_mm_ss time{instant - day};
    platform::LocalTime utc;
    utc.year = static_cast<int>(date.year());
    utc.month = static_cast<int>(static_cast<unsigned>(date.month()));
    utc.day = static_cast<int>(static_cast<unsigned>(date.day()));
    utc.hour = static_cast<int>(time.hours().count());
    utc.minute = static_cast<int>(time.minutes().count());
    utc.second = static_cast<int>(time.seconds().count());
    utc.utc_offset_secs = 0;
    return utc;
}

}  // namespace

std::string local_timestamp() {
    platform::LocalTime now = local_or_utc(wall_clock_secs());
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d ", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    return std::string(text) + std::string(zone_label(now.utc_offset_secs));
}

std::string zoned_time_text(std::int64_t epoch_secs, ShownSeconds seconds) {
    platform::LocalTime local = local_or_utc(epoch_secs);
    if (local.zone.empty()) local.zone = platform::offset_zone_name(local.utc_offset_secs);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.year, local.month, local.day, local.hour,
                  local.minute);
    std::string out = text;
    if (seconds == ShownSeconds::yes) {
        std::snprintf(text, sizeof text, ":%02d", local.second);
        out += text;
    }
    return out + " " + local.zone;
}

std::string iso_local_time(std::int64_t epoch_secs) {
    platform::LocalTime local = local_or_utc(epoch_secs);
    const int offset = local.utc_offset_secs;
    const int magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.year, local.month, local.day,
                  local.hour, local.minute, local.second, offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    return text;
}

std::string_view zone_label(int utc_offset_secs) {
    if (utc_offset_secs == kPacificStandard) return "PST";
    if (utc_offset_secs == kPacificDaylight) return "PDT";
    return "PT";
}

}  // namespace qiv

namespace qiv {
namespace {

constexpr std::int64_t kSecsPerDay = 86400;

/// A small cursor over the text of a due time.
struct Reader {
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

bool is_epoch_text(std::string_view text) {
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// "HH:MM[:SS]" from the reader's position; the hour has one or two digits when
/// `loose_hour`, else exactly two.
std::optional<ClockTime> read_clock(Reader& in, bool loose_hour) {
    ClockTime clock;
    auto hour = in.digits(2);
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
    const int second_offset = offset_at(first);
    if (second_offset == first_offset) return first;
    const std::int64_t second = local_secs - second_offset;
    if (offset_at(second) == second_offset) return std::min(first, second);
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
    std::optional<int> offset;
    if (in.take_any("Zz")) {
        offset = 0;
    } else if (!in.done()) {
        const char sign = text[in.pos];
        if (!in.take_any("+-")) return std::unexpected(forms_error(text));
        auto hours = in.digits(2);
        if (!hours) return std::unexpected(forms_error(text));
        int minutes = 0;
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
    const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) return std::unexpected("'" + std::string(text) + "' names a day that does not exist");
    if (clock->hour > 23 || clock->minute > 59 || clock->second > 59) {
        return std::unexpected("'" + std::string(text) + "' names a time of day that does not exist");
    }
    const std::int64_t as_utc =
        static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * kSecsPerDay + seconds_of_day(*clock);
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
    if (local_now % kSecsPerDay < 0) --local_day;
    for (int ahead = 0; ahead < 3; ++ahead) {
        // Through the calendar, not by adding 24 hours: a day with a clock change
        // is not 24 hours long.
        const std::int64_t due = local_to_epoch((local_day + ahead) * kSecsPerDay + seconds_of_day(*clock), offset_at);
        if (due > now_secs) return due;
    }
    return std::unexpected(forms_error(text));
}

}  // namespace

std::expected<std::int64_t, std::string> parse_due_time(std::string_view text, std::int64_t now_secs,
                                                        const UtcOffsetAt& offset_at) {
    if (is_epoch_text(text)) {
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size()) {
            return std::unexpected("'" + std::string(text) + "' is out of range for seconds since the epoch");
        }
        return value;
    }
    if (text.size() > 10 && text[4] == '-') return read_date_time(text, offset_at);
    return read_clock_time(text, now_secs, offset_at);
}

std::optional<std::int64_t> parse_local_timestamp(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS LABEL"
    constexpr std::size_t kDateTime = 19;
    if (text.size() <= kDateTime + 1 || text[kDateTime] != ' ' || text[4] != '-' || text[10] != ' ') {
        return std::nullopt;
    }
    const std::string_view label = text.substr(kDateTime + 1);
    std::string date_time(text.substr(0, kDateTime));
    if (label == "PST") date_time += "-08:00";
    if (label == "PDT") date_time += "-07:00";
    auto epoch = parse_due_time(date_time, 0);
    if (!epoch) return std::nullopt;
    return *epoch;
}

std::optional<std::int64_t> parse_written_time(std::string_view text) {
    constexpr std::size_t kDateTime = 19;
    if (text.size() > kDateTime && text[10] == 'T') {
        // Only with its offset: a bare local time would be read in this process's zone.
        const std::string_view zone = text.substr(kDateTime);
        if (zone != "Z" && !zone.starts_with('+') && !zone.starts_with('-')) return std::nullopt;
        auto epoch = parse_due_time(text, 0, [](std::int64_t) { return 0; });
        if (!epoch) return std::nullopt;
        return *epoch;
    }
    return parse_local_timestamp(text);
}

std::expected<std::int64_t, std::string> parse_due_time(std::string_view text, std::int64_t now_secs) {
    return parse_due_time(text, now_secs, [](std::int64_t epoch) {
        auto local = platform::local_time(epoch);
        return local ? local->utc_offset_secs : 0;
    });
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
        if (end == pos) return not_a_duration();
        std::int64_t value = 0;
        auto [stop, ec] = std::from_chars(text.data() + pos, text.data() + end, value);
        if (ec == std::errc::result_out_of_range) return out_of_range();
        if (ec != std::errc{} || stop != text.data() + end) return not_a_duration();
        std::int64_t unit_secs = 1;
        if (end == text.size()) {
            if (pos != 0) return not_a_duration();  // "1h30": the last number needs its unit
        } else {
            const std::size_t unit = kUnits.find(text[end], next_unit);
            if (unit == std::string_view::npos) return not_a_duration();
            unit_secs = kUnitSecs[unit];
            next_unit = unit + 1;
            ++end;
        }
        if (value > (std::numeric_limits<std::int64_t>::max() - total) / unit_secs) return out_of_range();
        total += value * unit_secs;
        pos = end;
    }
    return total;
}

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
    const std::uint64_t span = secs < 0 ? 0 - static_cast<std::uint64_t>(secs) : static_cast<std::uint64_t>(secs);
    auto two_units = [](std::uint64_t big, std::string_view big_unit, std::uint64_t small, std::string_view small_unit) {
        std::string text = std::to_string(big) + " " + std::string(big_unit);
        if (small != 0) text += " " + std::to_string(small) + " " + std::string(small_unit);
        return text;
    };
    if (span < 60) return std::to_string(span) + " s";
    if (span < 3600) return two_units(span / 60, "min", span % 60, "s");
    if (span < 86400) return two_units(span / 3600, "h", span % 3600 / 60, "min");
    return two_units(span / 86400, "d", span % 86400 / 3600, "h");
}

}  // namespace qiv
