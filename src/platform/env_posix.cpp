// The environment on POSIX, behind one lock.
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "platform/util_posix.h"

// Reads, changes and lists the process environment through libc, holding env_lock() for the whole
// of each function. The lock matters because setenv and unsetenv may move or free the text that
// getenv and environ point to.
extern char** environ;

namespace qiv::platform {

std::optional<std::string> env_get(std::string_view name) {
    std::lock_guard guard(env_lock());
    // The view need not end in a null, so it is copied for c_str().
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    // Copied while the lock is held; a later env_set could invalidate the pointer. Text that is
    // not UTF-8 reads as unset.
    return std::string(value);
}

std::expected<void, ErrorText> env_set(std::string_view name, std::string_view value) {
    std::lock_guard guard(env_lock());
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
        return std::unexpected(posix_error("setenv " + std::string(name), errno));
    }
    return {};
}

std::expected<void, ErrorText> env_unset(std::string_view name) {
    std::lock_guard guard(env_lock());
    if (::unsetenv(std::string(name).c_str()) != 0) {
        return std::unexpected(posix_error("unsetenv " + std::string(name), errno));
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> env_list() {
    std::lock_guard guard(env_lock());
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        // Splits at the first '=': "A=b=c" gives "A" and "b=c".
        out.emplace_back(utf8_lossy(entry.substr(0, eq)), utf8_lossy(entry.substr(eq + 1)));
    }
    return out;
}

}  // namespace qiv::platform
