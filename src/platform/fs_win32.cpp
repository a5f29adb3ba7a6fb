// Files on Windows: paths, replace steps, locks, claims and private DACLs.
#include "platform/platform.h"

// The Windows headers, in the order they must come.
#include "platform/util_win32.h"
#include <sddl.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/replace_steps.h"

namespace qiv::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens an existing file or directory for metadata queries only.
UniqueHandle open_for_metadata(const std::filesystem::path& path) {
    return own(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

// ------------------------------------------------------------------- files

std::filesystem::path temp_dir() {
    wchar_t buffer[MAX_PATH + 2];
    DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    std::wstring dir(buffer, length);
    // "C:\Temp\" -> "C:\Temp"; a root such as "C:\" keeps its separator.
    while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> current_dir() {
    DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return std::nullopt;
    std::wstring buffer(size, L'\0');
    DWORD length = ::GetCurrentDirectoryW(size, buffer.data());
    if (length == 0 || length >= size) return std::nullopt;
    buffer.resize(length);
    return std::filesystem::path(buffer);
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    auto handle = open_for_metadata(path);
    if (!handle) return std::nullopt;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    // The system answers in the extended-length form; the plain form is what
    // users and other programs write, and it only works below MAX_PATH.
    if (buffer.size() < MAX_PATH) {
        if (buffer.starts_with(L"\\\\?\\UNC\\")) {
            buffer = L"\\\\" + buffer.substr(8);
        } else if (buffer.starts_with(L"\\\\?\\") && buffer.size() >= 7 && buffer[5] == L':' && buffer[6] == L'\\') {
            buffer = buffer.substr(4);
        }
    }
    return std::filesystem::path(buffer);
}

namespace {
// A process that has a file open without FILE_SHARE_DELETE (the C runtime opens
// files that way) bars replacing or removing it for as long as it holds it. Such
// holds are short (a read of the pulse file, a marker being written), so `step`
// is tried again for up to half a second; it returns 0 when done, else the error.
std::expected<void, ErrorText> retry_while_held(const std::string& what, const std::function<DWORD()>& step) {
    constexpr int kAttempts = 50;
    for (int attempt = 1;; ++attempt) {
        DWORD code = step();
        if (code == 0) return {};
        bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        if (!held || attempt == kAttempts) return std::unexpected(windows_error(what, code));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
}  // namespace

std::expected<void, ErrorText> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return retry_while_held("MoveFileExW " + path_utf8(from) + " -> " + path_utf8(to), [&]() -> DWORD {
        return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : ::GetLastError();
    });
}

bool is_disk_full_error(int system_error) {
    return system_error == ERROR_DISK_FULL || system_error == ERROR_HANDLE_DISK_FULL;
}

std::expected<void, ErrorText> remove_file(const std::filesystem::path& path) {
    return retry_while_held("DeleteFileW " + path_utf8(path), [&]() -> DWORD {
        if (::DeleteFileW(path.c_str())) return 0;
        DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : code;
    });
}

namespace replace_steps {

std::string path_for_message(const std::filesystem::path& path) { return path_utf8(path); }

std::expected<Created, ErrorText> write_new_file(const std::filesystem::path& temp, std::string_view content) {
    // Readers may look in; nobody may remove or rename it while it is being written.
    // It inherits its folder's ACL, which is what keeps it private here.
    auto handle = own(::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Created::name_taken;
        return std::unexpected(windows_error("CreateFileW " + path_utf8(temp), code));
    }
    while (!content.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
        if (!::WriteFile(handle.get(), content.data(), chunk, &written, nullptr)) {
            return std::unexpected(last_error("WriteFile " + path_utf8(temp)));
        }
        content.remove_prefix(written);
    }
    if (!::FlushFileBuffers(handle.get())) return std::unexpected(last_error("FlushFileBuffers " + path_utf8(temp)));
    if (!::CloseHandle(handle.release())) return std::unexpected(last_error("CloseHandle " + path_utf8(temp)));
    return Created::written;
}

std::expected<void, ErrorText> move_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
    // A directory in the way is refused as a holder is, but it does not go away.
    DWORD found = ::GetFileAttributesW(target.c_str());
    if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(path_utf8(target) + " is a directory");
    }
    return retry_while_held("MoveFileExW " + path_utf8(temp) + " -> " + path_utf8(target), [&]() -> DWORD {
        const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
        return ::MoveFileExW(temp.c_str(), target.c_str(), flags) ? 0 : ::GetLastError();
    });
}

void sync_directory(const std::filesystem::path&) {}

}  // namespace replace_steps

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    auto handle = open_for_metadata(path);
    if (!handle) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
    FileStamp stamp;
    stamp.mtime_ns = (filetime_ticks(info.ftLastWriteTime) - kSecondsFrom1601To1970 * kTicksPerSecond) * 100;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return stamp;
}

namespace {
// The one byte try_lock_file locks: far past any content, so that readers of the
// file (which a lock on its bytes would bar) are not in its way.
OVERLAPPED far_lock_range() {
    OVERLAPPED range{};
    range.Offset = 0;
    range.OffsetHigh = 0x7FFFFFFF;
    return range;
}

// The byte a hand-off child locks as its own claim (adopt_handed_claim): beside
// its parent's, which it cannot share, since a lock here belongs to a process.
OVERLAPPED handed_lock_range() {
    OVERLAPPED range = far_lock_range();
    range.Offset = 1;
    return range;
}

void release_lock(std::intptr_t handle) {
    if (handle == -1) return;
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    // Closing would release the lock too, but only "eventually"; unlock first.
    // An unlock must name the range that was locked: whichever of the three it was.
    OVERLAPPED whole{};
    OVERLAPPED beyond = far_lock_range();
    OVERLAPPED handed = handed_lock_range();
    if (!::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole) && !::UnlockFileEx(file, 0, 1, 0, &beyond)) {
        ::UnlockFileEx(file, 0, 1, 0, &handed);
    }
    ::CloseHandle(file);
}
}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release_lock(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() { release_lock(handle_); }

std::expected<FileLock, ErrorText> lock_file(const std::filesystem::path& lock_path) {
    auto handle = own(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return std::unexpected(last_error("CreateFileW " + path_utf8(lock_path)));
    OVERLAPPED whole{};
    if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        return std::unexpected(last_error("LockFileEx " + path_utf8(lock_path)));
    }
    return FileLock(reinterpret_cast<std::intptr_t>(handle.release()));
}

std::expected<std::optional<FileLock>, ErrorText> try_lock_file(const std::filesystem::path& lock_path) {
    auto handle = own(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return std::unexpected(last_error("CreateFileW " + path_utf8(lock_path)));
    OVERLAPPED beyond = far_lock_range();
    if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &beyond)) {
        if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
        return std::unexpected(last_error("LockFileEx " + path_utf8(lock_path)));
    }
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(handle.release())));
}

std::expected<void, ErrorText> write_lock_text(const FileLock& lock, std::string_view text) {
    HANDLE file = reinterpret_cast<HANDLE>(lock.handle());
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
        return std::unexpected(last_error("SetEndOfFile"));
    }
    while (!text.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        if (!::WriteFile(file, text.data(), chunk, &written, nullptr)) return std::unexpected(last_error("WriteFile"));
        text.remove_prefix(written);
    }
    return {};
}

// ------------------------------------------------------------------ claims

namespace {

enum class ByteLock { taken, held_by_another, failed };

ByteLock lock_byte(HANDLE file, OVERLAPPED range, DWORD flags) {
    if (::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) return ByteLock::taken;
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? ByteLock::held_by_another : ByteLock::failed;
}

void unlock_byte(HANDLE file, OVERLAPPED range) { ::UnlockFileEx(file, 0, 1, 0, &range); }

/// A shared lock on the byte, let go at once: held while anyone holds it exclusively.
ByteLock probe_byte(HANDLE file, OVERLAPPED range) {
    ByteLock probed = lock_byte(file, range, 0);
    if (probed == ByteLock::taken) unlock_byte(file, range);
    return probed;
}

/// How long a hand-off child keeps trying for its byte: a probe holds it for an instant.
constexpr auto kHandedLockPatience = std::chrono::seconds(2);

}  // namespace

std::expected<ClaimState, ErrorText> probe_claim(const std::filesystem::path& lock_path) {
    auto handle = own(::CreateFileW(lock_path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ClaimState::no_lock_file;
        return std::unexpected(windows_error("CreateFileW " + path_utf8(lock_path), code));
    }
    for (OVERLAPPED range : {far_lock_range(), handed_lock_range()}) {
        switch (probe_byte(handle.get(), range)) {
            case ByteLock::taken: break;
            case ByteLock::held_by_another: return ClaimState::held;
            case ByteLock::failed: return std::unexpected(last_error("LockFileEx " + path_utf8(lock_path)));
        }
    }
    return ClaimState::free;
}

std::expected<std::optional<FileLock>, ErrorText> try_claim(const std::filesystem::path& lock_path) {
    auto claim = try_lock_file(lock_path);
    if (!claim || !*claim) return claim;
    // The parent of a hand-off child that serves may have ended, letting go of
    // the claim's own byte: the child's byte still says the perch is served.
    HANDLE file = reinterpret_cast<HANDLE>((*claim)->handle());
    switch (probe_byte(file, handed_lock_range())) {
        case ByteLock::taken: return claim;
        case ByteLock::held_by_another: return std::optional<FileLock>();
        case ByteLock::failed: return std::unexpected(last_error("LockFileEx " + path_utf8(lock_path)));
    }
    return claim;
}

HandedClaim adopt_handed_claim(const std::filesystem::path& lock_path, std::string_view value) {
    HandedClaim handed;
    // "<handle>:<pid>": an inherited handle of the parent process, and the pid it
    // must answer to (a value from elsewhere names no such handle here).
    auto colon = value.find(':');
    if (colon == std::string_view::npos) return handed;
    std::uintptr_t handle_value = 0;
    DWORD parent_pid = 0;
    auto handle_text = value.substr(0, colon);
    auto pid_text = value.substr(colon + 1);
    auto [handle_end, handle_ec] = std::from_chars(handle_text.data(), handle_text.data() + handle_text.size(),
                                                   handle_value);
    auto [pid_end, pid_ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), parent_pid);
    if (handle_ec != std::errc{} || handle_end != handle_text.data() + handle_text.size() || pid_ec != std::errc{} ||
        pid_end != pid_text.data() + pid_text.size() || parent_pid == 0) {
        return handed;
    }
    HANDLE parent = reinterpret_cast<HANDLE>(handle_value);
    if (::GetProcessId(parent) != parent_pid) return handed;
    UniqueHandle parent_owner(parent);

    auto file = own(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return handed;
    const auto give_up = std::chrono::steady_clock::now() + kHandedLockPatience;
    for (;;) {
        ByteLock taken = lock_byte(file.get(), handed_lock_range(), LOCKFILE_EXCLUSIVE_LOCK);
        if (taken == ByteLock::taken) break;
        if (taken == ByteLock::failed) return handed;
        if (std::chrono::steady_clock::now() >= give_up) {
            handed.result = HandedClaimResult::held_elsewhere;
            return handed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Held from here on. While the parent runs, its claim has never lapsed, so
    // nobody else can have taken the perch; a claim taken later sees this byte.
    if (::WaitForSingleObject(parent, 0) != WAIT_TIMEOUT) {
        unlock_byte(file.get(), handed_lock_range());
        handed.result = HandedClaimResult::parent_ended;
        return handed;
    }
    handed.result = HandedClaimResult::adopted;
    handed.lock.emplace(reinterpret_cast<std::intptr_t>(file.release()));
    return handed;
}

// ------------------------------------------------------------ private files

namespace {

/// True when `dir` lies inside the user's profile directory, whose ACL already
/// admits the owner alone.
bool inside_user_profile(const std::filesystem::path& dir) {
    auto profile = env_get("USERPROFILE");
    if (!profile || profile->empty()) return false;
    std::wstring base = std::filesystem::path(widen(*profile)).lexically_normal().native();
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
    std::wstring target = dir.lexically_normal().native();
    if (base.empty() || target.size() < base.size()) return false;
    if (::CompareStringOrdinal(target.data(), static_cast<int>(base.size()), base.data(),
                               static_cast<int>(base.size()), TRUE) != CSTR_EQUAL) {
        return false;
    }
    return target.size() == base.size() || target[base.size()] == L'\\' || target[base.size()] == L'/';
}

/// CreateDirectoryW with a protected DACL that grants the current user full
/// control and nobody else anything; what is created inside inherits it.
std::expected<void, ErrorText> create_owner_only_directory(const std::filesystem::path& dir) {
    auto user = token_user(::GetCurrentProcess());
    if (!user) return std::unexpected(user.error());
    PSID sid = sid_in(*user);
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    std::vector<DWORD> acl_buffer((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* acl = reinterpret_cast<ACL*>(acl_buffer.data());
    SECURITY_DESCRIPTOR descriptor{};
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return std::unexpected(last_error("building an owner-only security descriptor"));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    if (!::CreateDirectoryW(dir.c_str(), &attributes)) {
        DWORD code = ::GetLastError();
        DWORD found = ::GetFileAttributesW(dir.c_str());
        bool raced = code == ERROR_ALREADY_EXISTS && found != INVALID_FILE_ATTRIBUTES &&
                     (found & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!raced) return std::unexpected(windows_error("CreateDirectoryW", code));
    }
    return {};
}

std::expected<void, ErrorText> create_inheriting_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::error_code probe;
        if (!std::filesystem::is_directory(dir, probe)) return std::unexpected(ec.message());
    }
    return {};
}

}  // namespace

std::expected<void, ErrorText> make_private_directory(const std::filesystem::path& dir, DirAccess access,
                                                      WhenExisting) {
    DWORD found = ::GetFileAttributesW(dir.c_str());
    if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    if (access == DirAccess::inherit || found != INVALID_FILE_ATTRIBUTES || inside_user_profile(dir)) {
        return create_inheriting_directories(dir);
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parents = create_inheriting_directories(dir.parent_path()); !parents) return parents;
    }
    return create_owner_only_directory(dir);
}

std::expected<void, ErrorText> write_private_file(const std::filesystem::path& file, std::string_view bytes) {
    // The file inherits its folder's ACL, which is what keeps it private here.
    auto errno_text = [] { return std::generic_category().message(errno); };
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot open " + path_utf8(file) + " for writing: " + errno_text());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return std::unexpected("cannot write " + path_utf8(file) + ": " + errno_text());
    out.close();
    if (out.fail()) return std::unexpected("cannot close " + path_utf8(file) + ": " + errno_text());
    return {};
}

std::expected<void, ErrorText> prepare_private_file(const std::filesystem::path&,
                                                    std::initializer_list<const char*>) {
    return {};
}

void make_private(const std::filesystem::path&) {}

}  // namespace qiv::platform
