#include "perch/naming.h"

#include <algorithm>

#include "base/utf8.h"
#include "perch/home.h"
#include "perch/layout.h"

namespace qiv {
namespace {

constexpr std::string_view kWorkerMark = "-w";
constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr std::string_view kSpineSuffix = "-spine";
constexpr std::string_view kTouchSuffix = "-touch";

bool all_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Position of the worker mark when the id names a worker, else npos.
std::size_t worker_mark_position(std::string_view id) {
    std::size_t mark = id.rfind(kWorkerMark);
    if (mark == std::string_view::npos || mark == 0) return std::string_view::npos;
    std::string_view number = id.substr(mark + kWorkerMark.size());
    if (number.empty() || !all_ascii_digits(number)) return std::string_view::npos;
    return mark;
}

/// A suffix only names a kind when something comes before it.
bool has_proper_suffix(std::string_view id, std::string_view suffix) {
    return id.size() > suffix.size() && id.ends_with(suffix);
}

/// The id as it can appear in an error message: NUL shown as "\0".
// A C0 control, DEL, or (as UTF-8) a C1 control starting at `i`: 0 if none, else
// the bytes it takes.
std::size_t control_length(std::string_view id, std::size_t i) {
    auto byte = static_cast<unsigned char>(id[i]);
    if (byte < 0x20 || byte == 0x7F) return 1;
    if (byte == 0xC2 && i + 1 < id.size()) {
        auto next = static_cast<unsigned char>(id[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

// The id as an error message can show it: controls written as escapes, so that a
// line feed in an id cannot break the message into lines that look like others.
std::string printable_id(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size();) {
        std::size_t length = control_length(id, i);
        if (length == 0) {
            out.push_back(id[i++]);
            continue;
        }
        unsigned code = length == 1 ? static_cast<unsigned char>(id[i]) : static_cast<unsigned char>(id[i + 1]);
        switch (code) {
            case 0: out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                constexpr char kHex[] = "0123456789abcdef";
                out += "\\x";
                out.push_back(kHex[code >> 4]);
                out.push_back(kHex[code & 0xF]);
            }
        }
        i += length;
    }
    return out;
}

bool has_control(std::string_view id) {
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (control_length(id, i) != 0) return true;
    }
    return false;
}

/// White space a reader cannot see at either end of a name: " lead" would look like
/// "lead" in every listing. (Tabs and line breaks are controls, refused anyway.)
bool is_white_space(char32_t c) {
    return c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool starts_or_ends_with_white_space(std::string_view id) {
    std::size_t pos = 0;
    if (auto first = decode_utf8(id, pos); first && is_white_space(*first)) return true;
    // The last character starts at the last byte that is not a continuation byte.
    std::size_t last = id.size();
    while (last > 0 && (static_cast<unsigned char>(id[last - 1]) & 0xC0) == 0x80) --last;
    if (last == 0) return false;
    pos = last - 1;
    auto final_char = decode_utf8(id, pos);
    return final_char && pos == id.size() && is_white_space(*final_char);
}

constexpr std::size_t kShownPrefixBytes = 40;

/// At most `limit` bytes of `text`, not ending inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string_view perch_kind_name(PerchKind kind) {
    switch (kind) {
        case PerchKind::Worker: return "Worker";
        case PerchKind::Psyche: return "Psyche";
        case PerchKind::Spine: return "Spine";
        case PerchKind::Touch: return "Touch";
        case PerchKind::Self_: return "Self_";
    }
    return "Self_";
}

PerchKind perch_kind(std::string_view id) {
    if (worker_mark_position(id) != std::string_view::npos) return PerchKind::Worker;
    if (has_proper_suffix(id, kPsycheSuffix)) return PerchKind::Psyche;
    if (has_proper_suffix(id, kSpineSuffix)) return PerchKind::Spine;
    if (has_proper_suffix(id, kTouchSuffix)) return PerchKind::Touch;
    return PerchKind::Self_;
}

std::optional<std::string> derive_parent(std::string_view id, PerchKind kind) {
    switch (kind) {
        case PerchKind::Worker: {
            std::size_t mark = worker_mark_position(id);
            if (mark == std::string_view::npos) return std::nullopt;
            return std::string(id.substr(0, mark));
        }
        case PerchKind::Psyche:
            if (!has_proper_suffix(id, kPsycheSuffix)) return std::nullopt;
            return std::string(id.substr(0, id.size() - kPsycheSuffix.size()));
        default:
            return std::nullopt;
    }
}

std::filesystem::path perch_path_in(const std::filesystem::path& qivery, std::string_view id,
                                    const std::optional<std::string>& parent) {
    PerchKind kind = perch_kind(id);
    if (kind == PerchKind::Worker || kind == PerchKind::Psyche) {
        std::optional<std::string> chosen = parent ? parent : derive_parent(id, kind);
        if (chosen) return layout::nested_perch(qivery, *chosen, id);
    }
    return layout::flat_perch(qivery, id);
}

std::filesystem::path perch_path(std::string_view id, const std::optional<std::string>& parent) {
    return perch_path_in(ensure_qivery_dir(), id, parent);
}

std::filesystem::path perch_info_json_path(std::string_view id, const std::optional<std::string>& parent) {
    return layout::info_json_in(perch_path(id, parent));
}

std::filesystem::path perch_ready_path(std::string_view id, const std::optional<std::string>& parent) {
    return layout::ready_in(perch_path(id, parent));
}

namespace {

/// The rules every name that becomes a path component (or a NATS subject token)
/// follows; `what` starts the refusal ("invalid perch id '...': ...").
std::expected<void, std::string> validate_name(std::string_view what, std::string_view id, std::size_t max_bytes) {
    auto refuse = [&](std::string_view reason) -> std::expected<void, std::string> {
        return std::unexpected("invalid " + std::string(what) + " '" + printable_id(id) + "': " + std::string(reason));
    };
    if (id.empty()) return refuse("it is empty");
    if (id.size() > max_bytes) {
        // The whole id would make the one line unreadable; its start identifies it.
        return std::unexpected("invalid " + std::string(what) + " '" + printable_id(cut_utf8(id, kShownPrefixBytes)) +
                               "...': it is " + std::to_string(id.size()) + " bytes long, the limit is " +
                               std::to_string(max_bytes));
    }
    if (id == "." || id == "..") return refuse("'.' and '..' name directories, not perches");
    if (id.find('/') != std::string_view::npos) return refuse("it contains '/'");
    if (id.find('\\') != std::string_view::npos) return refuse("it contains '\\'");
    if (id.find(':') != std::string_view::npos) return refuse("it contains ':'");
    if (id.find('\0') != std::string_view::npos) return refuse("it contains a NUL character");
    // An id is printed inside event lines and messages, one per line.
    if (has_control(id)) return refuse("it contains a control character");
    if (starts_or_ends_with_white_space(id)) return refuse("it starts or ends with white space");
    return {};
}

}  // namespace

std::expected<void, std::string> validate_perch_id(std::string_view id) {
    if (auto valid = validate_name("perch id", id, kMaxPerchIdBytes); !valid) return valid;
    // A perch directory cannot take the place of the registry beside it.
    if (layout::reserved_in_qivery(id)) {
        return std::unexpected("invalid perch id '" + std::string(id) + "': qiv keeps a file of its own under that name");
    }
    return {};
}

std::expected<void, std::string> validate_machine_name(std::string_view name) {
    return validate_name("machine name", name, kMaxMachineNameBytes);
}

bool is_remote_id(std::string_view id) { return id.find(':') != std::string_view::npos; }

std::expected<RemoteId, std::string> parse_remote_id(std::string_view id) {
    const std::size_t colon = id.find(':');
    if (colon == std::string_view::npos) {
        return std::unexpected("'" + printable_id(id) + "' names no machine (MACHINE:PERCH)");
    }
    RemoteId remote{std::string(id.substr(0, colon)), std::string(id.substr(colon + 1))};
    if (auto valid = validate_machine_name(remote.machine); !valid) return std::unexpected(valid.error());
    if (auto valid = validate_perch_id(remote.perch); !valid) return std::unexpected(valid.error());
    return remote;
}

std::expected<void, std::string> validate_sender_id(std::string_view id) {
    if (!is_remote_id(id)) return validate_perch_id(id);
    auto remote = parse_remote_id(id);
    if (!remote) return std::unexpected(remote.error());
    return {};
}

}  // namespace qiv
