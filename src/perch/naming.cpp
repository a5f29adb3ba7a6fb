#include "perch/naming.h"

#include <algorithm>

#include "perch/home.h"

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
std::string printable_id(std::string_view id) {
    std::string out;
    for (char c : id) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out.push_back(c);
        }
    }
    return out;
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

std::filesystem::path perch_path(std::string_view id, const std::optional<std::string>& parent) {
    PerchKind kind = perch_kind(id);
    if (kind == PerchKind::Worker || kind == PerchKind::Psyche) {
        std::optional<std::string> chosen = parent ? parent : derive_parent(id, kind);
        if (chosen) return nested_perch_dir(*chosen, id);
    }
    return flat_perch_dir(id);
}

std::filesystem::path perch_info_json_path(std::string_view id, const std::optional<std::string>& parent) {
    return perch_path(id, parent) / "info.json";
}

std::filesystem::path perch_ready_path(std::string_view id, const std::optional<std::string>& parent) {
    return perch_path(id, parent) / "ready";
}

std::expected<void, std::string> validate_perch_id(std::string_view id) {
    auto refuse = [&](std::string_view reason) -> std::expected<void, std::string> {
        return std::unexpected("invalid perch id '" + printable_id(id) + "': " + std::string(reason));
    };
    if (id.empty()) return refuse("it is empty");
    if (id == "." || id == "..") return refuse("'.' and '..' name directories, not perches");
    if (id.find('/') != std::string_view::npos) return refuse("it contains '/'");
    if (id.find('\\') != std::string_view::npos) return refuse("it contains '\\'");
    if (id.find(':') != std::string_view::npos) return refuse("it contains ':'");
    if (id.find('\0') != std::string_view::npos) return refuse("it contains a NUL character");
    return {};
}

}  // namespace qiv
