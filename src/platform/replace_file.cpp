// platform::replace_file: the order of its steps, the temporary's name and the
// removal of what killed writers left; the steps themselves are per system.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "platform/replace_steps.h"

namespace qiv::platform {
namespace {

namespace fs = std::filesystem;
using Native = fs::path::string_type;

// Leaves room for the pid, nonce and count within the 255 units a name may have.
constexpr std::size_t kLongestKeptName = 120;
constexpr int kNameAttempts = 16;

std::uint64_t process_nonce() {
    static const std::uint64_t nonce = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    return nonce;
}

std::atomic<std::uint64_t> temporaries_made{0};

Native native_ascii(std::string_view text) { return Native(text.begin(), text.end()); }

/// The part of a temporary's name that says which file it replaces.
Native name_tag(const fs::path& path) {
    Native name = path.filename().native();
    if (name.size() <= kLongestKeptName) return name;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the name's code units
    for (auto unit : name) {
        hash ^= static_cast<std::uint64_t>(unit);
        hash *= 1099511628211ull;
    }
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return native_ascii(text);
}

fs::path directory_of(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

fs::path temporary_path(const fs::path& dir, const Native& tag, std::uint64_t count) {
    char middle[64];
    std::snprintf(middle, sizeof middle, ".%lu-%016llx-%llu.tmp", static_cast<unsigned long>(current_pid()),
                  static_cast<unsigned long long>(process_nonce()), static_cast<unsigned long long>(count));
    return dir / (native_ascii(".") + tag + native_ascii(middle));
}

struct TemporaryName {
    std::uint32_t pid = 0;
    std::uint64_t nonce = 0;
};

/// The writer a temporary of `tag` names, or nothing when `name` is not one.
std::optional<TemporaryName> parse_temporary(const Native& name, const Native& tag) {
    const Native prefix = native_ascii(".") + tag + native_ascii(".");
    const Native suffix = native_ascii(".tmp");
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    // "<decimal pid>-<16 hex digits>-<decimal count>", nothing else.
    Native middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    std::size_t at = 0;
    auto number = [&](int base, std::size_t most_digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        std::size_t digits = 0;
        for (; at < middle.size() && digits < most_digits; ++at, ++digits) {
            const auto unit = middle[at];
            int digit = -1;
            if (unit >= '0' && unit <= '9') digit = unit - '0';
            if (base == 16 && unit >= 'a' && unit <= 'f') digit = unit - 'a' + 10;
            if (digit < 0) break;
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        }
        if (digits == 0) return std::nullopt;
        return value;
    };
    auto dash = [&] { return at < middle.size() && middle[at++] == '-'; };
    auto pid = number(10, 10);
    if (!pid || *pid == 0 || *pid > UINT32_MAX || !dash()) return std::nullopt;
    auto nonce = number(16, 16);
    if (!nonce || !dash() || !number(10, 20) || at != middle.size()) return std::nullopt;
    return TemporaryName{static_cast<std::uint32_t>(*pid), *nonce};
}

}  // namespace

void remove_replace_leftovers(const fs::path& path) {
    if (!path.has_filename()) return;
    const Native tag = name_tag(path);
    const std::uint32_t own_pid = current_pid();
    std::error_code ec;
    for (fs::directory_iterator it(directory_of(path), ec), end; !ec && it != end; it.increment(ec)) {
        auto writer = parse_temporary(it->path().filename().native(), tag);
        if (!writer) continue;
        // A temporary of this process's own pid but another nonce was left by an
        // earlier process that had the pid; this process's own are in flight.
        bool stale = writer->pid == own_pid ? writer->nonce != process_nonce() : !process_alive(writer->pid);
        if (stale) (void)remove_file(it->path());
    }
}

std::expected<void, ErrorText> replace_file(const fs::path& path, std::string_view content) {
    auto failed = [&](const std::string& why) -> std::expected<void, ErrorText> {
        return std::unexpected("cannot replace " + replace_steps::path_for_message(path) + ": " + why);
    };
    if (!path.has_filename()) return failed("the path names no file");
    // Before the write, so that killed writers leave no more than one each.
    remove_replace_leftovers(path);
    const fs::path dir = directory_of(path);
    const Native tag = name_tag(path);
    for (int attempt = 1;; ++attempt) {
        const fs::path temp = temporary_path(dir, tag, temporaries_made.fetch_add(1));
        auto written = replace_steps::write_new_file(temp, content);
        if (!written) {
            (void)remove_file(temp);
            return failed(written.error());
        }
        if (*written == replace_steps::Created::name_taken) {
            if (attempt < kNameAttempts) continue;
            return failed("every temporary name tried beside it was taken");
        }
        if (auto moved = replace_steps::move_over(temp, path); !moved) {
            (void)remove_file(temp);
            return failed(moved.error());
        }
        replace_steps::sync_directory(dir);
        return {};
    }
}

}  // namespace qiv::platform
