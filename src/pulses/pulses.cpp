/*
 * Stores a perch's pulses as a JSON array in one file, and schedules, fires and cancels them.
 * schedule_pulse and cancel_pulse edit the parsed document itself, so elements that do not read as
 * pulses are carried along; the firing path works on PulseEntry values and writes the file anew
 * from those. drain_due_into_cache ties that path together: it fires due entries from the cache
 * into the spool, has the file updated, then adopts what the file holds. Writers here take the
 * same lock file, and those that build on the file's content hold it from the read to the write.
 */
#include "pulses/pulses.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time_text.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "store/spool.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ------------------------------------------------------------ reading

// Builds the usual document, except that an integer too large for 64 bits keeps
// its literal text (held as a binary value, which no JSON text can produce), so
// rewriting someone else's element never rounds it into a float.
class LiteralIntegerDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using nlohmann::detail::json_sax_dom_parser<Json>::json_sax_dom_parser;

    // The parser reports an integer beyond 64 bits here too, with its source text. A literal
    // without point or exponent is therefore such an integer: 18446744073709551616 is kept as its
    // twenty characters, while 1.5 and 1e3 go on as floats.
    bool number_float(Json::number_float_t value, const Json::string_t& literal) {
        if (literal.find_first_of(".eE") == std::string::npos) {
            Json::binary_t bytes(std::vector<std::uint8_t>(literal.begin(), literal.end()));
            return binary(bytes);
        }
        return nlohmann::detail::json_sax_dom_parser<Json>::number_float(value, literal);
    }
};

/// The whole text as one JSON array (elements untouched), or nothing.
std::optional<Json> parse_array_keeping_literals(const std::string& text) {
    Json document;
    // The false makes a syntax error end in a false result instead of an exception; the true
    // passed to sax_parse below also rejects text after the array.
    LiteralIntegerDomParser builder(document, false);
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true) || !document.is_array()) {
        return std::nullopt;
    }
    return document;
}

/// A JSON integer that fits 64 signed bits (a kept literal does not).
std::optional<std::int64_t> as_int64(const Json& value) {
    // Has to come before the is_number_integer test, which is true for unsigned values as well and
    // would let 9223372036854775808 wrap to a negative number.
    if (value.is_number_unsigned()) {
        auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

/// The element's "repeat", when it reads as a series that can go on; anything else
/// leaves the pulse a one-shot, as a reader that knows no "repeat" takes it.
std::optional<PulseRepeat> as_repeat(const Json& element) {
    auto repeat = element.find("repeat");
    if (repeat == element.end() || !repeat->is_object()) return std::nullopt;
    // Two levels of optional keep two cases apart: the outer one is empty when the member is there
    // but is no 64-bit integer, the inner one when it is absent or null.
    auto member = [&](const char* key) -> std::optional<std::optional<std::int64_t>> {
        auto it = repeat->find(key);
        if (it == repeat->end() || it->is_null()) return std::optional<std::int64_t>{};
        auto value = as_int64(*it);
        if (!value) return std::nullopt;
        return value;
    };
    auto every = member("every");
    auto until = member("until");
    auto remaining = member("remaining");
    // The period must be present and positive, while the two bounds may be absent but not
    // malformed. So {"every": 60, "remaining": null} is an open-ended series, and {"every": 60,
    // "remaining": "3"} leaves a one-shot.
    if (!every || !*every || **every <= 0 || !until || !remaining) return std::nullopt;
    if (*remaining && **remaining < 1) return std::nullopt;
    return PulseRepeat{**every, *until, *remaining};
}

// Bounds that are not set are left out instead of written as null; as_repeat reads both forms
// alike.
Json repeat_json(const PulseRepeat& repeat) {
    Json out = Json::object();
    out["every"] = repeat.every_secs;
    if (repeat.until) out["until"] = *repeat.until;
    if (repeat.remaining) out["remaining"] = *repeat.remaining;
    return out;
}

// Needs an integer epoch and a string message, and ignores other members. A malformed repeat does
// not reject the pulse, it only makes it a one-shot.
std::optional<PulseEntry> as_pulse(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    auto epoch = element.find("epoch");
    auto message = element.find("message");
    if (epoch == element.end() || message == element.end() || !message->is_string()) return std::nullopt;
    auto value = as_int64(*epoch);
    if (!value) return std::nullopt;
    return PulseEntry{*value, message->get<std::string>(), as_repeat(element)};
}

// drain_due_into_cache acts on the difference: missing empties the cache, unreadable keeps the
// entries held in memory. Text that is not a JSON array still counts as read, with no entries.
enum class ReadOutcome { missing, unreadable, read };

struct DiskPulses {
    ReadOutcome outcome = ReadOutcome::missing;
    LoadedPulses loaded;
};

// Takes no lock itself; a caller that means to write afterwards must already hold it.
DiskPulses read_pulses(const fs::path& path) {
    DiskPulses result;
    if (!path_exists(path)) return result;
    // Stamped before the text is read: a change between the two steps pairs an old stamp with new
    // text, which costs at most another read. The other order could pair a new stamp with old text
    // and hide the change.
    result.loaded.stamp = platform::file_stamp(path);
    auto text = read_file(path);
    if (!text) {
        result.outcome = ReadOutcome::unreadable;
        return result;
    }
    result.outcome = ReadOutcome::read;
    // This parser turns an oversized integer into a float, which as_int64 refuses just as it
    // refuses a kept literal, so both ways of reading agree on which elements are pulses.
    auto document = Json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_array()) return result;
    for (const auto& element : document) {
        if (auto entry = as_pulse(element)) result.loaded.entries.push_back(std::move(*entry));
    }
    return result;
}

// ------------------------------------------------------------ writing

using Utf8Policy = Json::error_handler_t;

// dump(2)'s layout, written by hand only so that literal integers can pass through.
void render(const Json& value, int indent, Utf8Policy policy, std::string& out) {
    // Nested values start on the line of their key or comma, so only the inner lines and the
    // closing bracket need indenting. Empty arrays and objects skip both loops and come out of
    // dump as [] and {}.
    const std::string inner(static_cast<std::size_t>(indent + 2), ' ');
    const std::string outer(static_cast<std::size_t>(indent), ' ');
    if (value.is_array() && !value.empty()) {
        out += "[\n";
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ",\n";
            out += inner;
            render(*it, indent + 2, policy, out);
        }
        out += "\n" + outer + "]";
    } else if (value.is_object() && !value.empty()) {
        out += "{\n";
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ",\n";
            out += inner;
            out += Json(it.key()).dump(-1, ' ', false, policy);
            out += ": ";
            render(it.value(), indent + 2, policy, out);
        }
        out += "\n" + outer + "}";
    } else if (value.is_binary()) {
        // The kept digits go out bare, without quotes, so the number reads exactly as it did in
        // the source text.
        const auto& literal = value.get_binary();
        out.append(literal.begin(), literal.end());
    } else {
        out += value.dump(-1, ' ', false, policy);
    }
}

/// The document in the pulse file layout; fails (strict policy) on text that is
/// not UTF-8.
std::expected<std::string, std::string> serialise(const Json& document, Utf8Policy policy) {
    // Under the strict policy dump throws on invalid UTF-8. Turning that into an error value lets
    // schedule_pulse and cancel_pulse return before they have written anything.
    try {
        std::string out;
        render(document, 0, policy, out);
        return out;
    } catch (const std::exception& error) {
        return std::unexpected(std::string("cannot serialise pulses: ") + error.what());
    }
}

/// Invalid UTF-8 in a message becomes U+FFFD rather than costing every other pulse
/// its place in the file.
std::string rewrite_text(const std::vector<PulseEntry>& entries) {
    // Writes just the epoch, message and repeat of the entries given; whatever else an element
    // held is not part of a PulseEntry.
    Json document = Json::array();
    for (const auto& entry : entries) {
        Json element{{"epoch", entry.epoch}, {"message", entry.message}};
        if (entry.repeat) element["repeat"] = repeat_json(*entry.repeat);
        document.push_back(std::move(element));
    }
    auto text = serialise(document, Utf8Policy::replace);
    return text ? *text : "[]";
}

// Appends to the file name instead of adding a path component: heron.json gives heron.json.lock.
// Writers exclude one another only because they all derive the name here.
fs::path lock_path_of(const fs::path& pulse_file) {
    fs::path lock = pulse_file;
    lock += ".lock";
    return lock;
}

// Caller holds the lock.
bool write_entries_locked(const fs::path& path, const std::vector<PulseEntry>& entries) {
    return write_file(path, rewrite_text(entries)).has_value();
}

// Holds the lock for the whole read-modify-write. When the file cannot be read (or
// locked) nothing is removed and no stamp is given, so that the caller looks at
// the file again rather than trusting a version it never saw.
DiskPulses remove_fired_from_disk(const fs::path& path, const std::vector<FiredPulse>& fired) {
    auto lock = platform::lock_file(lock_path_of(path));
    // A lock that cannot be had is reported as unreadable, so drain_due_into_cache falls back on
    // its own list of remaining entries.
    if (!lock) return {ReadOutcome::unreadable, {}};
    auto disk = read_pulses(path);
    if (disk.outcome != ReadOutcome::read) return {disk.outcome, {}};
    auto& remaining = disk.loaded.entries;
    bool removed_any = false;
    for (const auto& pulse : fired) {
        // Looked up by value, since positions may have shifted after the cache was loaded. Two
        // identical pulses take one element each, because the first is already erased or moved on
        // when the second is searched for.
        auto it = std::find(remaining.begin(), remaining.end(), pulse.entry);
        if (it == remaining.end()) continue;  // cancelled meanwhile: its series ends too
        // The next firing takes over the element's place, so the order of the file does not
        // change.
        if (pulse.next) {
            *it = *pulse.next;
        } else {
            remaining.erase(it);
        }
        removed_any = true;
    }
    // With no match there is nothing to write, and the stamp from read_pulses still belongs to
    // these entries.
    if (!removed_any) return disk;
    // A failed write leaves the fired pulses on disk; the caller still drops them
    // and, given the stamp of the file as it is, does not read them back in.
    write_entries_locked(path, remaining);
    // Taken while the lock is still held, so no other writer that takes the lock can change the
    // file between the write and the stamp.
    disk.loaded.stamp = platform::file_stamp(path);
    return disk;
}

// ------------------------------------------------------------ time texts

std::string two_digits(int value) {
    // Pads but never cuts: 7 becomes 07, while 123 stays 123.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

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

// Shows epoch and message only, so a series looks like a one-shot in the trace.
std::string debug_entries(const std::vector<PulseEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += "(" + std::to_string(entries[i].epoch) + ", " + debug_quoted(entries[i].message) + ")";
    }
    return out + "]";
}

}  // namespace

// Throws for a clock before 1970 instead of returning a negative value. From there on the cast
// drops the fraction, so 12.9 s reads as 12.
std::int64_t now_secs() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(-since_epoch).count();
        throw FatalError("System clock before UNIX epoch", "the clock reads " + std::to_string(behind) +
                                                               " ns before 1970-01-01T00:00:00Z");
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

fs::path pulse_file_path(std::string_view id) { return pulses_dir() / path_from_utf8(std::string(id) + ".json"); }

std::expected<void, std::string> schedule_pulse(std::string_view id, std::int64_t epoch, std::string_view message,
                                                const std::optional<PulseRepeat>& repeat) {
    // The id and the series are checked before the lock is taken, so a refused call leaves the
    // file alone.
    if (auto valid = validate_perch_id(id); !valid) return valid;
    if (repeat) {
        if (repeat->every_secs <= 0) return std::unexpected(std::string("a series needs a period of at least 1 s"));
        if (repeat->remaining && *repeat->remaining < 1) {
            return std::unexpected(std::string("a series needs a count of at least 1"));
        }
        if (repeat->until && *repeat->until < epoch) {
            return std::unexpected(std::string("a series cannot end before its first pulse"));
        }
    }
    const fs::path dir = pulses_dir();
    const fs::path path = dir / path_from_utf8(std::string(id) + ".json");

    // Held until the function returns, so two schedulers cannot both read the same array and have
    // the later write drop the earlier pulse.
    auto lock = platform::lock_file(lock_path_of(path));
    if (!lock) return std::unexpected(lock.error());

    Json document = Json::array();
    if (path_exists(path)) {
        if (auto text = read_file(path)) {
            if (auto existing = parse_array_keeping_literals(*text)) document = std::move(*existing);
        }
    }
    Json pulse = Json::object();
    pulse["epoch"] = epoch;
    pulse["message"] = std::string(message);
    // as_pulse does not look at this member; a pulse is read from epoch, message and repeat.
    pulse["purpose"] = std::string(message);
    if (repeat) pulse["repeat"] = repeat_json(*repeat);
    document.push_back(std::move(pulse));

    // The existing elements came through the parser as valid UTF-8, so an encoding failure here
    // stems from the new message, and the file keeps its former content.
    auto text = serialise(document, Utf8Policy::strict);
    if (!text) return std::unexpected(text.error());
    return write_file(path, *text);
}

// Reads without the lock and drops the outcome, so a missing file, an unreadable one and one
// without pulses all give an empty list.
LoadedPulses load_pulse_file(const fs::path& path) { return read_pulses(path).loaded; }

// Puts the given list in place of the whole file without reading it first. A caller that only
// wants fired pulses gone should use remove_fired_pulses, which keeps those added since the list
// was loaded.
void rewrite_pulse_file(const fs::path& path, const std::vector<PulseEntry>& entries) {
    auto lock = platform::lock_file(lock_path_of(path));
    if (!lock) return;
    write_entries_locked(path, entries);
}

LoadedPulses remove_fired_pulses(const fs::path& path, const std::vector<FiredPulse>& fired) {
    return remove_fired_from_disk(path, fired).loaded;
}

std::string pulse_time_text(std::int64_t epoch) {
    auto local = platform::local_time(epoch);
    if (!local) return std::to_string(epoch);
    char year[32];
    std::snprintf(year, sizeof year, "%04d", local->year);
    const int offset = local->utc_offset_secs;
    const int magnitude = offset < 0 ? -offset : offset;
    // Sign and size of the offset are written separately, so 19800 s gives 5 and 30, shown as
    // +05:30.
    return std::string(year) + "-" + two_digits(local->month) + "-" + two_digits(local->day) + "T" +
           two_digits(local->hour) + ":" + two_digits(local->minute) + ":" + two_digits(local->second) +
           (offset < 0 ? "-" : "+") + two_digits(magnitude / 3600) + ":" + two_digits(magnitude % 3600 / 60);
}

std::string pulse_message_body(std::string_view target, std::string_view fired, std::string_view message) {
    std::string body = "TIMED PULSE (target=";
    body.append(target).append("; fired=").append(fired).append("): ").append(message);
    return body;
}

// Returns nothing about success, so fire_due_pulses counts the pulse as fired even when the spool
// refused it. The body carries both the due time and the actual one, which shows how late the
// pulse was.
void fire_pulse(const PulseEntry& entry, std::string_view id, SpoolSession* spool) {
    const std::string fired = pulse_time_text(now_secs());
    const std::string target = pulse_time_text(entry.epoch);
    if (trace_enabled()) {
        write_stderr_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" + target +
                          " message=" + entry.message);
    }
    const std::string body = pulse_message_body(target, fired, entry.message);
    (void)qivery_dir();

    // Three states are told apart below: empty when the spool threw, an error when it refused the
    // message, a value when it took it.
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

// With epoch 600, period 900 and now 3400, behind is 2800, advance is (3 + 1) * 900 = 3600 and the
// next epoch is 4200. When now falls exactly on a step, the + 1 still moves on to the following
// one.
std::optional<PulseEntry> next_in_series(const PulseEntry& fired, std::int64_t now) {
    if (!fired.repeat || fired.repeat->every_secs <= 0) return std::nullopt;
    const PulseRepeat& repeat = *fired.repeat;
    // The count includes the firing that just took place, so a count of 1 means that was the last.
    if (repeat.remaining && *repeat.remaining <= 1) return std::nullopt;
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    // Without the maximum, a now earlier than the epoch would make the unsigned difference wrap to
    // a huge number.
    const std::int64_t after = std::max(now, fired.epoch);
    if (after > kLargest - repeat.every_secs) return std::nullopt;
    // The next epoch lies in (after, after + every], so it fits; unsigned arithmetic
    // keeps the steps there exact whatever the sign of the epoch.
    const std::uint64_t behind = static_cast<std::uint64_t>(after) - static_cast<std::uint64_t>(fired.epoch);
    const auto every = static_cast<std::uint64_t>(repeat.every_secs);
    const std::uint64_t advance = (behind / every + 1) * every;
    const auto next = static_cast<std::int64_t>(static_cast<std::uint64_t>(fired.epoch) + advance);
    // An epoch equal to the end still fires; only a later one closes the series.
    if (repeat.until && next > *repeat.until) return std::nullopt;
    PulseEntry successor = fired;
    successor.epoch = next;
    if (successor.repeat->remaining) --*successor.repeat->remaining;
    return successor;
}

FireResult fire_due_pulses(const std::vector<PulseEntry>& entries, std::string_view id, SpoolSession* spool,
                           std::optional<std::int64_t> now) {
    // Read once, so all entries are measured against the same instant however long the spooling
    // takes. A successor always lies after it and cannot be due again in this pass.
    const std::int64_t at = now ? *now : now_secs();
    FireResult result;
    for (const auto& entry : entries) {
        if (entry.epoch > at) {
            result.remaining.push_back(entry);
            continue;
        }
        fire_pulse(entry, id, spool);
        auto next = next_in_series(entry, at);
        // Copied here because the line below moves next into the fired record. The successor takes
        // the fired entry's place in the order.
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
        write_stderr_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now_secs()) +
                          ", entries: " + debug_entries(cache));
    }
    // Firing comes before the removal: a process that stops in between leaves the pulses on disk
    // to fire again instead of losing them.
    FireResult result = fire_due_pulses(cache, id, spool);
    if (trace_enabled()) {
        write_stderr_line("[DRAIN-DEBUG] fired=" + std::to_string(result.fired.size()) +
                          ", remaining=" + std::to_string(result.remaining.size()));
    }
    // The pulse file is not touched unless something fired, so calls with nothing due cost no lock
    // and no read.
    if (result.fired.empty()) return std::nullopt;

    // The file may have gained pulses since the cache was loaded: what is on disk
    // after the removal is the truth, and its stamp names the version the cache now
    // holds. A deleted file means no pulses; an unreadable one leaves the cache to
    // the listener's next look at the file.
    DiskPulses after = remove_fired_from_disk(pulse_file, result.fired);
    switch (after.outcome) {
        case ReadOutcome::read: cache = std::move(after.loaded.entries); break;
        case ReadOutcome::missing: cache.clear(); break;
        case ReadOutcome::unreadable: cache = std::move(result.remaining); break;
    }
    return after.loaded.stamp;
}

// Gives the order by which cancel_pulse numbers its pulses; ties stay in file order.
std::vector<PulseEntry> pending_pulses(std::vector<PulseEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PulseEntry& a, const PulseEntry& b) { return a.epoch < b.epoch; });
    return entries;
}

// The number counts from 1 over the pulses sorted by epoch, not over the elements of the file.
std::expected<CancelOutcome, std::string> cancel_pulse(const fs::path& pulse_file, std::size_t number, DuePulses due) {
    CancelOutcome outcome;
    if (!path_exists(pulse_file)) return outcome;
    auto lock = platform::lock_file(lock_path_of(pulse_file));
    if (!lock) return std::unexpected(lock.error());

    // Read as the schedulers do, so that what is not touched is written back as it was.
    std::optional<Json> document;
    // Asked again because the first check was made without the lock, and the file may have gone
    // while this call waited for it.
    if (path_exists(pulse_file)) {
        auto text = read_file(pulse_file);
        if (!text) return std::unexpected(text.error());
        document = parse_array_keeping_literals(*text);
    }
    if (!document) return outcome;
    // Remembers where the pulse sits in the full array, as other elements may lie between and the
    // sort changes the order. With epochs 300 and 100 at elements 0 and 2 and a non-pulse at 1,
    // number 1 means element 2.
    struct Slot {
        std::size_t element;
        PulseEntry entry;
    };
    std::vector<Slot> slots;
    for (std::size_t i = 0; i < document->size(); ++i) {
        const Json& element = (*document)[i];
        // A literal kept for exactness is not a 64-bit epoch, so not a pulse either.
        if (auto entry = as_pulse(element)) slots.push_back(Slot{i, std::move(*entry)});
    }
    // Must sort as pending_pulses does, or a number read off that list would pick another pulse.
    std::stable_sort(slots.begin(), slots.end(),
                     [](const Slot& a, const Slot& b) { return a.entry.epoch < b.entry.epoch; });
    outcome.pending = slots.size();
    // The pending count is already set, so the caller can still tell how many there were.
    if (number == 0 || number > slots.size()) return outcome;
    const Slot& chosen = slots[number - 1];
    // Filled in before the due check, so that a refusal also names the pulse concerned.
    outcome.entry = chosen.entry;
    // An epoch equal to the present second counts as due, just as fire_due_pulses treats it.
    if (due == DuePulses::refuse && chosen.entry.epoch <= now_secs()) {
        outcome.kind = CancelOutcome::Kind::due;
        return outcome;
    }
    // A series is a single element, so erasing it ends all its later firings too.
    document->erase(chosen.element);
    auto text = serialise(*document, Utf8Policy::strict);
    if (!text) return std::unexpected(text.error());
    if (auto replaced = write_file(pulse_file, *text); !replaced) {
        return std::unexpected(replaced.error());
    }
    // Set only once the file has been written, so a failed write never reads as a cancellation.
    outcome.kind = CancelOutcome::Kind::cancelled;
    return outcome;
}

// With epoch 1000, period 100, end 1250 and a count of 5, the span of 250 holds 2 whole periods,
// which makes 3 firings (1000, 1100, 1200); the smaller bound wins and the result is 3.
std::optional<std::int64_t> firings_left(const PulseEntry& entry) {
    if (!entry.repeat || entry.repeat->every_secs <= 0) return std::nullopt;
    std::optional<std::int64_t> left = entry.repeat->remaining;
    if (const auto& until = entry.repeat->until) {
        // The pending one, and one per whole period up to the end.
        std::int64_t by_end = 1;
        // An end at or before the epoch leaves the value at 1, since the pending pulse fires
        // without its end being checked again.
        if (*until > entry.epoch) {
            const std::uint64_t span = static_cast<std::uint64_t>(*until) - static_cast<std::uint64_t>(entry.epoch);
            const std::uint64_t periods = span / static_cast<std::uint64_t>(entry.repeat->every_secs);
            constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            // Tested first because adding 1 to the largest value would overflow.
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
    // An open-ended series has no number to show, so its text stops after the period.
    if (auto left = firings_left(entry)) text += ", " + std::to_string(*left) + " left";
    return text;
}

// Compares all entries with one reading of the clock. Those due now or earlier do not count, so a
// list of overdue pulses gives nothing.
std::optional<std::int64_t> next_future_epoch(const std::vector<PulseEntry>& entries) {
    const std::int64_t now = now_secs();
    std::optional<std::int64_t> next;
    for (const auto& entry : entries) {
        if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
    }
    return next;
}

// Unlike next_future_epoch this includes overdue pulses, so the result may lie in the past.
std::optional<std::int64_t> earliest_epoch(const std::vector<PulseEntry>& entries) {
    auto it = std::min_element(entries.begin(), entries.end(),
                               [](const PulseEntry& a, const PulseEntry& b) { return a.epoch < b.epoch; });
    if (it == entries.end()) return std::nullopt;
    return it->epoch;
}

}  // namespace qiv
