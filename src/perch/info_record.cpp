/*
 * Turns the perch metadata record into one-line JSON and back, and finds the process ids that go
 * into it. Writing builds an ordered JSON object from the record and dumps it. Reading parses the
 * text while a callback notes repeated keys, then checks the members one after another and stops
 * at the first that does not fit, with the reason as error text. A second, looser reader takes
 * just the pid and answers nothing on failure. The host search follows parent links through a
 * process snapshot, kept apart from taking that snapshot so that it can run over a given table.
 */
#include "perch/info_record.h"

#include <array>
#include <functional>
#include <chrono>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "perch/home.h"
#include "platform/timestamp.h"

namespace qiv {
namespace {

using Json = nlohmann::ordered_json;

// Positions must match the order of PerchState, because the code casts between index and
// enumerator: PerchState::live is 2, and index 2 holds "live".
constexpr std::array<std::string_view, 7> kStateTexts = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// A key that parse_info_json reads has to be listed here too, or its repetition would pass
// unnoticed.
constexpr std::array<std::string_view, 11> kRecordKeys = {"qiv_id",     "started",   "mode",     "pid",
                                                          "session_id", "state",     "parent_pid", "parent_id",
                                                          "agent_id",   "cwd",       "project_history"};
// The order matters: read_entry pairs these keys with the entry's fields by index.
constexpr std::array<std::string_view, 4> kEntryKeys = {"name", "branch", "first_seen", "last_seen"};

// Counts the parent links followed, so the immediate parent is generation one.
constexpr std::uint32_t kMaxGenerations = 10;

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (auto k : keys) {
        if (k == key) return true;
    }
    return false;
}

/// Finds keys that occur twice in the record or in one of its history entries.
/// The generic parser keeps the last of two equal keys silently; the record's
/// reading rules refuse them instead. Keys the record ignores are not checked.
class DuplicateKeyCheck {
public:
    // The parser calls this as it meets each event. Returning true keeps every value, so the check
    // watches the document without changing it.
    bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, Json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
                // The role is worked out before the push, while the enclosing container is still
                // on top of the stack.
                frames_.push_back({role_of_new(/*is_array=*/false), {}, {}});
                break;
            case Event::array_start:
                frames_.push_back({role_of_new(/*is_array=*/true), {}, {}});
                break;
            case Event::object_end:
            case Event::array_end:
                // Popping brings back the parent's frame with the keys seen so far, so a repeat
                // after a nested value is still noticed.
                if (!frames_.empty()) frames_.pop_back();
                break;
            case Event::key: {
                if (frames_.empty() || !parsed.is_string()) break;
                Frame& frame = frames_.back();
                // Kept for unchecked keys as well: role_of_new needs the latest key to tell which
                // member an opening array belongs to.
                frame.last_key = parsed.get<std::string>();
                bool checked = (frame.role == Role::record && is_one_of(kRecordKeys, frame.last_key)) ||
                               (frame.role == Role::entry && is_one_of(kEntryKeys, frame.last_key));
                // insert reports false for a key already in the set. Only the first repeat is
                // kept: {"pid":1,"cwd":"a","pid":2,"cwd":"b"} reports "pid".
                if (checked && !frame.seen.insert(frame.last_key).second && duplicate_.empty()) {
                    duplicate_ = frame.last_key;
                }
                break;
            }
            case Event::value:
                break;
        }
        return true;
    }

    // Empty when no checked key was repeated.
    const std::string& duplicate() const { return duplicate_; }

private:
    enum class Role { record, history, entry, other };
    struct Frame {
        Role role;
        std::set<std::string> seen;
        std::string last_key;
    };

    // In {"project_history":[{"name":"a"}]} the outer object becomes record, the array history and
    // the inner object entry. Anything placed elsewhere is other, and so is all it contains, so a
    // "name" repeated there is not reported.
    Role role_of_new(bool is_array) const {
        if (frames_.empty()) return is_array ? Role::other : Role::record;
        const Frame& parent = frames_.back();
        if (is_array && parent.role == Role::record && parent.last_key == "project_history") return Role::history;
        if (!is_array && parent.role == Role::history) return Role::entry;
        return Role::other;
    }

    // The containers still open, innermost last.
    std::vector<Frame> frames_;
    std::string duplicate_;
};

using ReadResult = std::expected<void, std::string>;

std::unexpected<std::string> read_error(std::string text) { return std::unexpected(std::move(text)); }

// A null is refused here as a wrong type, while optional_string takes it as absent.
std::expected<std::string, std::string> required_string(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return read_error(std::string("missing field `") + key + "`");
    if (!it->is_string()) return read_error(std::string("invalid type for `") + key + "`: expected a string");
    return it->get<std::string>();
}

// The outer layer carries a type error, the inner one absence. A missing key and a null both give
// an empty inner value.
std::expected<std::optional<std::string>, std::string> optional_string(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return read_error(std::string("invalid type for `") + key + "`: expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

std::expected<ProjectHistoryEntry, std::string> read_entry(const Json& value) {
    if (!value.is_object()) return read_error("invalid type in `project_history`: expected an object");
    ProjectHistoryEntry entry;
    // Same order as kEntryKeys, since the loop below uses one index for both.
    std::string* fields[] = {&entry.name, &entry.branch, &entry.first_seen, &entry.last_seen};
    for (std::size_t i = 0; i < kEntryKeys.size(); ++i) {
        auto text = required_string(value, std::string(kEntryKeys[i]).c_str());
        if (!text) return read_error(text.error());
        *fields[i] = std::move(*text);
    }
    return entry;
}

Json entry_to_json(const ProjectHistoryEntry& entry) {
    Json object = Json::object();
    object["name"] = entry.name;
    object["branch"] = entry.branch;
    object["first_seen"] = entry.first_seen;
    object["last_seen"] = entry.last_seen;
    return object;
}

// The order of these assignments is the order of the text, because ordered_json keeps insertion
// order. Empty optionals and an empty history are left out, and parse_info_json reads them back as
// empty.
Json record_to_json(const InfoJson& record) {
    Json object = Json::object();
    object["qiv_id"] = record.qiv_id;
    object["started"] = record.started;
    object["mode"] = record.mode;
    if (const auto* number = std::get_if<std::uint32_t>(&record.pid)) {
        object["pid"] = *number;
    } else {
        object["pid"] = std::get<std::string>(record.pid);
    }
    object["session_id"] = record.session_id;
    object["state"] = std::string(perch_state_text(record.state));
    if (record.parent_pid) object["parent_pid"] = *record.parent_pid;
    if (record.parent_id) object["parent_id"] = *record.parent_id;
    if (record.agent_id) object["agent_id"] = *record.agent_id;
    if (record.cwd) object["cwd"] = *record.cwd;
    if (!record.project_history.empty()) {
        Json history = Json::array();
        for (const auto& entry : record.project_history) history.push_back(entry_to_json(entry));
        object["project_history"] = std::move(history);
    }
    return object;
}

// Changes only A to Z, whatever the locale, and leaves the bytes of other characters as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// A value outside the enum gives "listener" instead of reading past the table.
std::string_view perch_state_text(PerchState state) {
    auto index = static_cast<std::size_t>(state);
    return index < kStateTexts.size() ? kStateTexts[index] : kStateTexts[0];
}

// The match is exact and case matters: "Live" gives nothing.
std::optional<PerchState> parse_perch_state(std::string_view text) {
    for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
        if (kStateTexts[i] == text) return static_cast<PerchState>(i);
    }
    return std::nullopt;
}

// Stamps the record with the time of the call and stores host_pid as parent_pid. parent_id,
// agent_id and the history stay empty.
InfoJson new_info_json(std::string_view id, std::string_view mode, std::uint32_t pid, std::string_view session_id,
                       PerchState state, std::optional<std::uint32_t> host_pid, std::optional<std::string> cwd) {
    InfoJson record;
    record.qiv_id = std::string(id);
    record.started = local_timestamp();
    record.mode = std::string(mode);
    record.pid = pid;
    record.session_id = std::string(session_id);
    record.state = state;
    record.parent_pid = host_pid;
    record.cwd = std::move(cwd);
    return record;
}

std::expected<std::string, std::string> info_json_to_text(const InfoJson& record) {
    try {
        // Text that is not UTF-8 (an id from a raw command line, say) is written
        // with replacement characters rather than failing the whole record.
        return record_to_json(record).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Faults are reported in a fixed order: syntax, repeated key, outer type, then the members in
// record order. Unknown keys are ignored.
std::expected<InfoJson, std::string> parse_info_json(std::string_view text) {
    DuplicateKeyCheck check;
    Json object;
    try {
        // The parser takes its callback by value. Without std::ref it would fill a copy, and
        // `check` would never show a duplicate.
        object = Json::parse(text.begin(), text.end(), std::ref(check));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // This has to come from the check, because the parsed object no longer holds the earlier of
    // two equal keys.
    if (!check.duplicate().empty()) return read_error("duplicate field `" + check.duplicate() + "`");
    if (!object.is_object()) return read_error("invalid type: expected an object");

    InfoJson record;
    auto qiv_id = required_string(object, "qiv_id");
    if (!qiv_id) return read_error(qiv_id.error());
    auto started = required_string(object, "started");
    if (!started) return read_error(started.error());
    auto mode = required_string(object, "mode");
    if (!mode) return read_error(mode.error());

    auto pid = object.find("pid");
    if (pid == object.end()) return read_error("missing field `pid`");
    // A number out of range is not a string either, so 4294967296 and -1 both end in the error
    // below.
    if (auto number = pid_number(*pid)) {
        record.pid = *number;
    } else if (pid->is_string()) {
        record.pid = pid->get<std::string>();
    } else {
        return read_error("data did not match any variant of untagged enum PidValue");
    }

    auto session_id = required_string(object, "session_id");
    if (!session_id) return read_error(session_id.error());
    auto state_text = required_string(object, "state");
    if (!state_text) return read_error(state_text.error());
    auto state = parse_perch_state(*state_text);
    if (!state) return read_error("unknown variant `" + *state_text + "` for `state`");

    // An explicit null counts as absent. A text mark, accepted for pid, is refused here.
    if (auto parent_pid = object.find("parent_pid"); parent_pid != object.end() && !parent_pid->is_null()) {
        auto number = pid_number(*parent_pid);
        if (!number) return read_error("invalid value for `parent_pid`: expected an integer from 0 to 4294967295");
        record.parent_pid = number;
    }
    auto parent_id = optional_string(object, "parent_id");
    if (!parent_id) return read_error(parent_id.error());
    auto agent_id = optional_string(object, "agent_id");
    if (!agent_id) return read_error(agent_id.error());
    auto cwd = optional_string(object, "cwd");
    if (!cwd) return read_error(cwd.error());

    // Null is not taken as absent here: a history that is present must be an array, and one bad
    // entry refuses the whole record.
    if (auto history = object.find("project_history"); history != object.end()) {
        if (!history->is_array()) return read_error("invalid type for `project_history`: expected an array");
        for (const auto& item : *history) {
            auto entry = read_entry(item);
            if (!entry) return read_error(entry.error());
            record.project_history.push_back(std::move(*entry));
        }
    }

    record.qiv_id = std::move(*qiv_id);
    record.started = std::move(*started);
    record.mode = std::move(*mode);
    record.session_id = std::move(*session_id);
    record.state = *state;
    record.parent_id = std::move(*parent_id);
    record.agent_id = std::move(*agent_id);
    record.cwd = std::move(*cwd);
    return record;
}

// With self 50, parent 40 "cmd.exe" and grandparent 30 "Claude.exe", the first round remembers 40
// and the second returns 30. Were 30 "explorer.exe" with parent 0, the walk would end and give 40.
// The name of self is never tested.
std::optional<std::uint32_t> find_host_pid_in(const std::vector<platform::ProcessEntry>& snapshot,
                                              std::uint32_t self) {
    struct Known {
        std::uint32_t parent;
        std::string name;
    };
    std::unordered_map<std::uint32_t, Known> table;
    for (const auto& entry : snapshot) {
        // Cuts the name at its first NUL. Without one, find gives npos and substr keeps the whole
        // name.
        std::string name = entry.exe_name.substr(0, entry.exe_name.find('\0'));
        table[entry.pid] = Known{entry.parent_pid, std::move(name)};
    }

    std::unordered_set<std::uint32_t> visited;
    std::optional<std::uint32_t> first_parent;
    std::uint32_t current = self;
    for (std::uint32_t generation = 0; generation < kMaxGenerations; ++generation) {
        // Process ids are reused, so parent links can form a loop; meeting an id again ends the
        // walk.
        if (!visited.insert(current).second) break;
        auto found = table.find(current);
        if (found == table.end()) break;
        std::uint32_t parent = found->second.parent;
        // Zero is taken as no parent. If self has it, the result is nothing.
        if (parent == 0) break;
        if (!first_parent) first_parent = parent;
        // A parent missing from the table can still be the fallback; the next round then stops at
        // the lookup.
        if (auto up = table.find(parent); up != table.end() && ascii_lower(up->second.name).starts_with("claude")) {
            return parent;
        }
        current = parent;
    }
    return first_parent;
}

std::optional<std::uint32_t> find_host_pid() {
    auto snapshot = platform::process_snapshot();
    if (!snapshot) return std::nullopt;
    return find_host_pid_in(*snapshot, platform::current_pid());
}

std::string default_session_id() {
    // The pid keeps apart two processes that read the same clock value.
    auto nanos = wall_clock_nanos();
    if (!nanos) throw FatalError(std::string(kClockBeforeEpochMessage), "the wall clock reads a time before 1970");
    return std::to_string(*nanos) + "-" + std::to_string(platform::current_pid());
}

// The parser stores non-negative integers as unsigned; the signed branch serves values built from
// signed integers in code. A float such as 7.0 is refused even though it is whole.
std::optional<std::uint32_t> pid_number(const Json& value) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

// Works on records that parse_info_json would refuse, for example one without a state. A text mark
// as pid gives nothing.
std::optional<std::uint32_t> read_listener_pid(const std::filesystem::path& perch_dir) {
    auto text = read_file(info_json_in(perch_dir));
    if (!text) return std::nullopt;
    // With exceptions off, bad text yields a discarded value, which is not an object and so ends
    // at the next test.
    Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    auto pid = value.find("pid");
    if (pid == value.end()) return std::nullopt;
    // Wider numbers wrap instead of being refused: 4294967297 gives 1 here, where pid_number gives
    // nothing.
    if (pid->is_number_unsigned()) return static_cast<std::uint32_t>(pid->get<std::uint64_t>() & 0xFFFFFFFFu);
    if (pid->is_number_integer() && pid->get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(pid->get<std::int64_t>()) & 0xFFFFFFFFu);
    }
    return std::nullopt;
}

bool process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

}  // namespace qiv
