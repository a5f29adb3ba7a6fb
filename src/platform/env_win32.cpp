// The environment on Windows: the system's and the C runtime's copies, kept together.
#include "platform/platform.h"

// The Windows headers, in the order they must come.
#include "platform/util_win32.h"

#include <cstdlib>
#include <cwchar>
#include <string>


namespace qiv::platform {

namespace {

bool usable_name(std::wstring_view name) {
    return !name.empty() && name.find(L'=') == std::wstring_view::npos && name.find(L'\0') == std::wstring_view::npos;
}

}  // namespace

std::optional<std::string> env_get(std::string_view name) {
    std::wstring wide_name = widen(name);
    if (!usable_name(wide_name)) return std::nullopt;
    std::lock_guard guard(env_lock());
    std::wstring value;
    for (DWORD size = 256;;) {
        value.assign(size, L'\0');
        ::SetLastError(ERROR_SUCCESS);
        DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            value.clear();  // set to the empty text
            break;
        }
        if (length < size) {
            value.resize(length);
            break;
        }
        size = length;  // too small: length is the size needed
    }
    if (!valid_utf16(value)) return std::nullopt;
    return narrow(value);
}

std::expected<void, ErrorText> env_set(std::string_view name, std::string_view value) {
    std::wstring wide_name = widen(name);
    std::wstring wide_value = widen(value);
    if (!usable_name(wide_name) || wide_value.find(L'\0') != std::wstring::npos) {
        return std::unexpected(windows_error("SetEnvironmentVariableW " + std::string(name), ERROR_INVALID_PARAMETER));
    }
    std::lock_guard guard(env_lock());
    // The runtime's copy cannot hold an empty value ("NAME=" removes it there);
    // the system's block, which children and env_get see, can and does.
    ::_wputenv((wide_name + L"=" + wide_value).c_str());
    if (!::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str())) {
        return std::unexpected(last_error("SetEnvironmentVariableW " + std::string(name)));
    }
    return {};
}

std::expected<void, ErrorText> env_unset(std::string_view name) {
    std::wstring wide_name = widen(name);
    if (!usable_name(wide_name)) {
        return std::unexpected(windows_error("SetEnvironmentVariableW " + std::string(name), ERROR_INVALID_PARAMETER));
    }
    std::lock_guard guard(env_lock());
    ::_wputenv((wide_name + L"=").c_str());
    if (!::SetEnvironmentVariableW(wide_name.c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        return std::unexpected(last_error("SetEnvironmentVariableW " + std::string(name)));
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> env_list() {
    std::lock_guard guard(env_lock());
    std::vector<std::pair<std::string, std::string>> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return out;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        std::wstring_view text(entry);
        // Per-drive current directories ("=C:=C:\work") start with '=': the
        // separator is the first '=' after the name's first character.
        auto eq = text.find(L'=', 1);
        if (eq == std::wstring_view::npos) continue;
        out.emplace_back(narrow(text.substr(0, eq)), narrow(text.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

}  // namespace qiv::platform
