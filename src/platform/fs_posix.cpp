// Files on POSIX: paths, replace steps, locks, claims and private modes.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/util_posix.h"
#include "platform/replace_steps.h"

namespace qiv::platform {

namespace {

// Replaces, locks, stamps and privately creates files with POSIX calls, reporting failure as error
// text or an empty optional where the signature allows. write_new_file, move_over and
// sync_directory are the steps of a durable replacement and belong in that order: the bytes reach
// the disk before the target name points at them, and the directory is flushed last. Locks are
// whole-file flock locks tied to an open descriptor, which FileLock owns; the claim functions
// build on the same lock. New files are made with 0600 and new directories with 0700.
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

/// Gives an open file or directory exactly `mode` when its mode differs (a umask
/// with owner bits, an earlier release's 0644). Failures are ignored: the file may
/// be another user's.
void keep_private(int fd, mode_t mode) {
    struct stat st{};
    // The mask drops the file type bits: a regular file's 0100644 compares as 0644, which differs
    // from 0600 and is changed.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
}

}  // namespace

// ------------------------------------------------------------------- files

std::filesystem::path temp_dir() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // The error_code overload reports a missing or unusable directory here instead of throwing.
    if (ec) return "/tmp";
    return dir;
}

std::optional<std::filesystem::path> current_dir() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return dir;
}

// Resolves symbolic links and dot parts, so the path must exist; otherwise the result is empty.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// The target changes in one step, so a reader opening it finds the old file or the new one. Both
// paths must be on one file system.
std::expected<void, ErrorText> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(posix_error("rename " + from.string() + " -> " + to.string(), errno));
    }
    return {};
}

bool is_disk_full_error(int system_error) { return system_error == ENOSPC; }

std::expected<void, ErrorText> remove_file(const std::filesystem::path& path) {
    // A file that is already gone counts as removed, so calling this twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(posix_error("unlink " + path.string(), errno));
    }
    return {};
}

namespace replace_steps {

std::string path_for_message(const std::filesystem::path& path) { return path.string(); }

std::expected<Created, ErrorText> write_new_file(const std::filesystem::path& temp, std::string_view content) {
    // O_EXCL makes creation fail if the name exists, even as a symbolic link, so nobody else's
    // file is overwritten. That case is returned as name_taken, not as an error.
    Fd fd(retry_eintr(
        [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode); }));
    if (fd.get() < 0) {
        if (errno == EEXIST) return Created::name_taken;
        return std::unexpected(posix_error("cannot create " + temp.string(), errno));
    }
    keep_private(fd.get(), kPrivateFileMode);
    while (!content.empty()) {
        // A write may take fewer bytes than asked: if 4 of 10 are written, the view shrinks to the
        // last 6 and the loop goes on.
        ssize_t n = retry_eintr([&] { return ::write(fd.get(), content.data(), content.size()); });
        if (n < 0) return std::unexpected(posix_error("cannot write " + temp.string(), errno));
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // Must succeed before the caller renames the file; otherwise a crash could leave the target
    // name on incomplete content.
    if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) {
        return std::unexpected(posix_error("cannot flush " + temp.string() + " to disk", errno));
    }
    // release() gives up ownership first, so the destructor of fd cannot close the number a second
    // time. The close is checked because some file systems report write errors only here. It is
    // not retried on EINTR, since the descriptor may already be gone.
    if (::close(fd.release()) != 0) return std::unexpected(posix_error("cannot close " + temp.string(), errno));
    return Created::written;
}

std::expected<void, ErrorText> move_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
    return rename_replace(temp, target);
}

// Makes a finished rename in this directory durable. It is best effort: the new content is already
// in place, so a failure is not reported.
void sync_directory(const std::filesystem::path& dir) {
    Fd fd(retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (fd.get() >= 0) (void)retry_eintr([&] { return ::fsync(fd.get()); });
}

}  // namespace replace_steps

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp stamp;
    // Widened before multiplying so that a narrow time_t cannot overflow: 5 s and 20 ns give
    // 5'000'000'020.
    stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.file_id = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    return stamp;
}

// A handle of -1 means no lock is owned; the moved-from object gets it, so one object closes the
// descriptor.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Without this test, moving a lock onto itself would close it and lose it.
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the flock
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Waits until the exclusive lock is free. The file is created if absent but not truncated, so text
// left by an earlier holder stays until write_lock_text replaces it.
std::expected<FileLock, ErrorText> lock_file(const std::filesystem::path& lock_path) {
    Fd fd(retry_eintr([&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode); }));
    if (fd.get() < 0) return std::unexpected(posix_error("open " + lock_path.string(), errno));
    keep_private(fd.get(), kPrivateFileMode);
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
        return std::unexpected(posix_error("flock " + lock_path.string(), errno));
    }
    // The lock lives as long as the open file, so the descriptor passes to FileLock instead of
    // being closed here.
    return FileLock(fd.release());
}

std::expected<std::optional<FileLock>, ErrorText> try_lock_file(const std::filesystem::path& lock_path) {
    Fd fd(retry_eintr([&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode); }));
    if (fd.get() < 0) return std::unexpected(posix_error("open " + lock_path.string(), errno));
    // A lock file an earlier release left open to all is closed as it is taken.
    if (struct stat st{}; ::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0) {
        static_cast<void>(::fchmod(fd.get(), kPrivateFileMode));
    }
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        // Held by another is an ordinary outcome: a successful result holding an empty optional,
        // distinct from an error.
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        return std::unexpected(posix_error("flock " + lock_path.string(), errno));
    }
    return std::optional<FileLock>(FileLock(fd.release()));
}

// Replaces the whole text through the locked descriptor. Truncating first keeps the tail of a
// longer old text from surviving, and a reader that takes no lock may briefly see an empty or
// partial file.
std::expected<void, ErrorText> write_lock_text(const FileLock& lock, std::string_view text) {
    int fd = static_cast<int>(lock.handle());
    if (retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0) return std::unexpected(posix_error("ftruncate", errno));
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = retry_eintr([&] {
            // Explicit offsets make the write independent of the file position, which earlier use
            // of the descriptor may have moved.
            return ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        });
        if (n < 0) return std::unexpected(posix_error("pwrite", errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// ------------------------------------------------------------------ claims

std::expected<ClaimState, ErrorText> probe_claim(const std::filesystem::path& lock_path) {
    // Opened without O_CREAT, so asking about a claim does not create its lock file.
    Fd fd(retry_eintr([&] { return ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ClaimState::no_lock_file;
        return std::unexpected(posix_error("open " + lock_path.string(), errno));
    }
    // A shared lock conflicts with an exclusive holder but not with another probe, so two probes
    // do not report each other as held. The answer is a snapshot: the state may change once the
    // lock is let go.
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_SH | LOCK_NB); }) != 0) {
        if (errno == EWOULDBLOCK) return ClaimState::held;
        return std::unexpected(posix_error("flock " + lock_path.string(), errno));
    }
    (void)::flock(fd.get(), LOCK_UN);
    return ClaimState::free;
}

std::expected<std::optional<FileLock>, ErrorText> try_claim(const std::filesystem::path& lock_path) {
    return try_lock_file(lock_path);
}

HandedClaim adopt_handed_claim(const std::filesystem::path& lock_path, std::string_view value) {
    HandedClaim handed;
    int fd = -1;
    // The whole value must be one non-negative decimal number: "7" passes, while "", "7x" and "-3"
    // are refused.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
    if (ec != std::errc{} || end != value.data() + value.size() || fd < 0) return handed;
    // The number must still name the lock file itself: a value left in an
    // environment by someone else may name any descriptor, or none.
    struct stat held{};
    struct stat named{};
    // Device and inode together identify a file, so this compares the open file with the one now
    // at lock_path, whatever path it was opened by.
    if (::fstat(fd, &held) != 0 || ::stat(lock_path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        return handed;
    }
    // The parent's open file holds the lock already; asking again through it
    // keeps it (and takes it, should nobody hold it), so success proves the claim.
    if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return handed;
    // The descriptor had to survive exec to arrive here; the flag stops it from passing on to
    // programs this process starts, which would keep the lock alive.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return handed;
    handed.result = HandedClaimResult::adopted;
    // Ownership starts only here. On the earlier returns the descriptor stays open, since it was
    // not shown to be ours to close.
    handed.lock.emplace(fd);
    return handed;
}

// ------------------------------------------------------------ private files

std::expected<void, ErrorText> make_private_directory(const std::filesystem::path& dir, DirAccess,
                                                      WhenExisting existing) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
        // 0755 has group and other bits, so it becomes 0700; the owner's bits stay as they are.
        // With WhenExisting::keep the mode is untouched.
        if (existing == WhenExisting::make_private && (st.st_mode & 077) != 0) {
            (void)::chmod(dir.c_str(), st.st_mode & 07700);
        }
        return {};
    }
    if (errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    const auto parent = dir.parent_path();
    // Missing parents are made first, from the top down. The recursion ends at an existing
    // directory, at an empty parent (a bare relative name) or at the root, which is its own
    // parent. Existing ancestors keep their modes; created ones get 0700.
    if (!parent.empty() && parent != dir) {
        if (auto made = make_private_directory(parent, DirAccess::inherit, WhenExisting::keep); !made) return made;
    }
    if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
        int error = errno;
        // Another process may have made the directory since the first stat; that is success as
        // long as it is a directory.
        if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(std::string(std::strerror(error)));
    }
    // Only a umask with owner bits leaves it short of 0700; it is rare, creation is too.
    (void)::chmod(dir.c_str(), kPrivateDirMode);
    return {};
}

std::expected<void, ErrorText> write_private_file(const std::filesystem::path& file, std::string_view bytes) {
    // Rewrites the file in place, without the flush and rename of the replace steps.
    Fd fd(retry_eintr(
        [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode); }));
    if (fd.get() < 0) return std::unexpected(posix_error("cannot open " + file.string() + " for writing", errno));
    // The mode given to open applies only to a file it creates, so an existing one is tightened
    // here, before any bytes are written.
    keep_private(fd.get(), kPrivateFileMode);
    while (!bytes.empty()) {
        ssize_t n = retry_eintr([&] { return ::write(fd.get(), bytes.data(), bytes.size()); });
        if (n < 0) return std::unexpected(posix_error("cannot write " + file.string(), errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd.release()) != 0) return std::unexpected(posix_error("cannot close " + file.string(), errno));
    return {};
}

std::expected<void, ErrorText> prepare_private_file(const std::filesystem::path& file,
                                                    std::initializer_list<const char*> companion_suffixes) {
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
            (void)::chmod(file.c_str(), st.st_mode & 07700);
            // Companions are visited only when the main file itself was open to others. The suffix
            // is appended to the full name: "x.db" with "-a" gives "x.db-a".
            for (const char* suffix : companion_suffixes) make_private(file.native() + suffix);
        }
        return {};
    }
    if (errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    // Creates the file empty, so that it is already private when its later user opens it.
    Fd fd(retry_eintr([&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode); }));
    if (fd.get() >= 0) {
        keep_private(fd.get(), kPrivateFileMode);
    } else if (errno != EEXIST) {  // another process made it first: the engine opens theirs
        return std::unexpected(std::string(std::strerror(errno)));
    }
    return {};
}

void make_private(const std::filesystem::path& entry) {
    struct stat st{};
    // lstat looks at the entry itself: a symbolic link is then neither directory nor regular file
    // and is skipped, where chmod would have changed its target.
    if (::lstat(entry.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) (void)::chmod(entry.c_str(), st.st_mode & 07700);
}

}  // namespace qiv::platform
