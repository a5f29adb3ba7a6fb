// The one interface between qiv and the operating system.
//
// The *_posix.cpp (with *_linux.cpp or *_other.cpp) and *_win32.cpp files each
// implement every declaration here, one file per concern; CMake picks one side.
// No other directory includes an OS header or tests _WIN32. Text crosses this
// boundary as UTF-8; the Windows files convert to and from UTF-16 at the call
// into the system.
//
// Unless a declaration says otherwise, every function may be called from any
// thread and keeps no state between calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::platform {

/// A system error as text: the operation that failed and the system's words for it.
using ErrorText = std::string;

// ---------------------------------------------------------------- identity

/// True on the Windows target; decides the few rules the two systems name differently.
bool is_windows();

// ---------------------------------------------------------------- processes

/// The id of the running process.
std::uint32_t current_pid();

/// True when a process with this id exists and may be queried (POSIX: kill(pid, 0)
/// succeeds or fails with EPERM; Windows: OpenProcess for limited query succeeds).
bool process_alive(std::uint32_t pid);

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::string exe_name;  // file name only, e.g. "claude" or "Claude.exe"
};

/// Every process of the system, or nothing when the snapshot cannot be taken.
std::optional<std::vector<ProcessEntry>> process_snapshot();

/// The running executable's full path, or nothing.
std::optional<std::filesystem::path> current_exe_path();

/// This machine's host name as the system reports it (POSIX gethostname, Windows
/// the DNS host name), or nothing when it cannot be read.
std::optional<std::string> host_name();

/// The arguments after the program name, as UTF-8. POSIX passes argv through
/// unchanged (its bytes are the text); Windows reads the UTF-16 command line,
/// because main's argv there is in the ANSI code page and would lose characters.
/// An unpaired surrogate keeps its (invalid) three-byte form, so the caller
/// refuses it as it refuses invalid bytes on POSIX.
std::vector<std::string> command_line_utf8(int argc, char** argv);

/// Flushes stdout and stderr and ends the process at once with `code`, without
/// running static destructors. Safe from any thread while others still run.
[[noreturn]] void exit_process(int code);

// -------------------------------------------------------------- environment

/// The variable's value when it is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> env_get(std::string_view name);

/// Sets (or with env_unset removes) a variable for the whole process. Returns the
/// system error on failure.
std::expected<void, ErrorText> env_set(std::string_view name, std::string_view value);
std::expected<void, ErrorText> env_unset(std::string_view name);

/// Every variable of the process, in the order the system lists them. Entries
/// that are not valid UTF-8 are converted with U+FFFD replacements.
std::vector<std::pair<std::string, std::string>> env_list();

// ------------------------------------------------------------------- files

/// The system's temporary directory.
std::filesystem::path temp_dir();

/// The process's current directory, or nothing when it cannot be read.
std::optional<std::filesystem::path> current_dir();

/// The fully resolved form of an existing path, or nothing.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

/// Renames `from` over `to`, replacing `to` in one step when it exists.
std::expected<void, ErrorText> rename_replace(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

/// True when `system_error`, the system's number for a failed call (errno; on
/// Windows GetLastError()), says the disk or volume has no room left.
bool is_disk_full_error(int system_error);

/// Removes a file; one that is not there counts as removed. On Windows a process
/// that has the file open without FILE_SHARE_DELETE (the C runtime's way) bars
/// the removal while it holds it, so the removal waits a little for it.
std::expected<void, ErrorText> remove_file(const std::filesystem::path& path);

/// Replaces the file at `path` with `content`, whole or not at all: a reader, and a
/// process killed at any moment, leaves the old file or the new one, never a part.
/// The bytes go to a new temporary file beside it (created exclusively, private as
/// below), are flushed to stable storage, and the temporary is renamed over `path`
/// (Windows: write-through, waiting a little for a holder as remove_file does); on
/// POSIX the directory is synced afterwards. On any failure the temporary is gone
/// and the old file stands. The temporary's name is
/// ".<file name>.<pid>-<process nonce>-<count>.tmp" (a long file name gives way to a
/// hash of it): hidden, and ending in none of the names readers look for. Error:
/// the failed step and the system's words.
std::expected<void, ErrorText> replace_file(const std::filesystem::path& path, std::string_view content);

/// Removes the temporaries of `path` that writers killed inside replace_file left:
/// those of processes that have ended, and those of an earlier process that had
/// this one's pid. Every replace_file does it first, so one file gathers at most
/// one per writer killed since its last replace. Failures are ignored.
void remove_replace_leftovers(const std::filesystem::path& path);

/// What identifies one version of a file: its modification time, its identity on
/// the volume (device and inode / volume serial and file index) and its size. Every
/// pulse write replaces the file by rename, so two writes in one clock tick still
/// give two different stamps.
struct FileStamp {
    std::int64_t mtime_ns = 0;  // nanoseconds since the UNIX epoch (may be negative)
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path`, or nothing when its metadata cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// How old a modification time must be before an equal stamp proves "unchanged".
/// File times can be coarse, and a file rewritten in place can keep its size, so a
/// change right after a reading may carry the very same stamp; one that comes
/// later than this after the recorded time cannot.
inline constexpr std::chrono::seconds kStampSettleTime{2};

/// True when the stamp's time lies kStampSettleTime or more before `now`.
inline bool stamp_settled(const FileStamp& stamp, std::chrono::system_clock::time_point now) {
    auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    auto settle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kStampSettleTime).count();
    return stamp.mtime_ns <= now_ns - settle_ns;
}

/// An exclusive advisory lock on a lock file, held until the object is destroyed.
/// flock() on POSIX, LockFileEx() on Windows. Locks between processes and between
/// threads of one process (each FileLock opens its own descriptor).
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle() const { return handle_; }

private:
    std::intptr_t handle_ = -1;
};

/// Creates the lock file when missing (the owner's alone, as below) and waits until
/// the lock is ours.
std::expected<FileLock, ErrorText> lock_file(const std::filesystem::path& lock_path);

/// lock_file without waiting: nothing when another holder has the lock. The lock
/// covers none of the file's bytes (on Windows, where locks bar reads, it lies far
/// past any content), so others can read what the holder writes into it with
/// write_lock_text. The system drops it when its holder's process ends, however
/// it ends; a lock of lock_file on the same file conflicts with it.
std::expected<std::optional<FileLock>, ErrorText> try_lock_file(const std::filesystem::path& lock_path);

/// Replaces the content of a file locked by try_lock_file, through the lock's own handle.
std::expected<void, ErrorText> write_lock_text(const FileLock& lock, std::string_view text);

// ------------------------------------------------------------------ claims
//
// A claim is a lock of try_claim on a lock file that stands for one thing only
// one process may serve at a time (a perch). Its holder is asked through the
// lock, never through a process id: the system releases the lock when its
// holder's process ends, however it ends, even while the process waits to be
// reaped, and a pid can come back as another program's.

enum class ClaimState {
    held,          // someone holds the claim now
    free,          // the lock file exists and nobody holds it
    no_lock_file,  // nothing has ever claimed it here (or the file was removed)
};

/// Whether the claim on `lock_path` is held, without waiting and without creating
/// anything: a shared lock over the claim's range (POSIX flock LOCK_SH|LOCK_NB on
/// the whole file; Windows LockFileEx, failing at once, on each byte a claim
/// locks), let go at once. Two probes never disturb each other; a claim tried in
/// the instant a probe holds its lock is refused, so whoever tries a claim gives a
/// refusal a moment before believing it. Error: the file exists but cannot be
/// opened or locked (the system's words).
std::expected<ClaimState, ErrorText> probe_claim(const std::filesystem::path& lock_path);

/// try_lock_file for a claim: refused also while a hand-off child holds a claim
/// of its own on the file (Windows, see adopt_handed_claim).
std::expected<std::optional<FileLock>, ErrorText> try_claim(const std::filesystem::path& lock_path);

/// The environment variable through which run_child_and_wait tells the child of
/// the claim it passes on. Whatever the caller's environment says under this name
/// never reaches a child.
inline constexpr std::string_view kHandedClaimVariable = "QIV_HANDED_CLAIM";

/// What adopt_handed_claim found.
enum class HandedClaimResult {
    adopted,         // `lock` holds the claim for this process
    parent_ended,    // Windows: the parent ended before the child held a claim of its own
    held_elsewhere,  // Windows: another hand-off child holds the child's range
    not_handed,      // the value names no claim on this file (a stale or foreign value)
};
struct HandedClaim {
    HandedClaimResult result = HandedClaimResult::not_handed;
    std::optional<FileLock> lock;
};

/// Called by a child with the value of kHandedClaimVariable it was started with.
/// POSIX: the descriptor of the parent's lock, inherited: a flock belongs to the
/// open file, which parent and child then share, so the claim holds while either
/// runs; it is no longer passed on to the child's own children. Windows: locks
/// belong to a process, so the child takes a claim of its own beside the parent's
/// and keeps it only when the parent still runs once it holds it (the two overlap;
/// a claim whose parent ended first may have been taken by another meanwhile).
HandedClaim adopt_handed_claim(const std::filesystem::path& lock_path, std::string_view value);
// ------------------------------------------------------------ private files
//
// What qiv creates belongs to the user who runs it and to nobody else: on POSIX
// directories are 0700 and files 0600 whatever the umask; on Windows they inherit
// their parent's ACL, which under the user's profile is the owner's already, and
// the shared folders qiv makes elsewhere get an owner-only DACL of their own.

enum class DirAccess {
    inherit,     // Windows: the parent's ACL
    owner_only,  // Windows: a protected DACL for the current user alone, unless the
                 // directory lies inside the user's profile (USERPROFILE)
};

enum class WhenExisting {
    keep,          // an existing directory is left as it is
    make_private,  // POSIX: an existing directory loses group and other access
};

/// Creates `dir` and every missing parent, each new one private as above (on
/// Windows `access` applies to `dir` itself, parents inherit). An existing `dir`
/// costs one metadata read and is treated as `existing` says. Another process
/// creating it meanwhile counts as success. Error: the system's words (the
/// caller names the path).
std::expected<void, ErrorText> make_private_directory(const std::filesystem::path& dir, DirAccess access,
                                                      WhenExisting existing);

/// Writes `bytes` over the file, creating or truncating it; afterwards it is the
/// owner's alone (POSIX 0600, whatever the umask or its earlier mode). Error:
/// "cannot open|write|close <path>...: <words>".
std::expected<void, ErrorText> write_private_file(const std::filesystem::path& file, std::string_view bytes);

/// Prepares a database file before the engine opens it: a missing one is created
/// empty and private, so that the journal files the engine makes beside it (which
/// take the database file's mode) are private too; an existing one that others
/// may read is made private together with its journal files, named by the file's
/// name and each of `companion_suffixes`. One metadata read when all is well.
/// Error: the system's words, when the file's place cannot even be looked at
/// (another user's home).
std::expected<void, ErrorText> prepare_private_file(const std::filesystem::path& file,
                                                    std::initializer_list<const char*> companion_suffixes);

/// Takes group and other access from an existing file or directory (POSIX; a
/// symbolic link is not followed; one metadata read when it is private already).
/// Nothing on Windows. Failures are ignored: what another user owns stays as it is.
void make_private(const std::filesystem::path& entry);

// ------------------------------------------------------------------- clocks

/// Local calendar time of one instant, with the offset from UTC in force then.
struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int utc_offset_secs = 0;  // east of UTC is positive
    std::string zone;         // the zone's abbreviation then ("PST", "CET"); "UTC+05:30" where the system has none
};

/// "UTC", or "UTC+05:30" / "UTC-08:00": a zone's name made of its offset alone.
std::string offset_zone_name(int utc_offset_secs);

/// The local time of `epoch_secs` (seconds since the UNIX epoch, may be negative),
/// or nothing when the platform cannot convert that instant.
std::optional<LocalTime> local_time(std::int64_t epoch_secs);

// ------------------------------------------------------------------ sockets

/// A move-only owner of one socket. Closing happens in the destructor.
class Socket {
public:
    Socket() = default;
    explicit Socket(std::intptr_t handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    bool valid() const { return handle_ != -1; }
    std::intptr_t handle() const { return handle_; }
    void close();

private:
    std::intptr_t handle_ = -1;
};

struct Ipv4Address {
    std::uint32_t host = 0x7F000001;  // host byte order; 127.0.0.1
    std::uint16_t port = 0;
    bool operator==(const Ipv4Address&) const = default;
};

/// Connections the system completes and holds for a listening socket that has
/// not accepted them yet (the system may allow fewer).
inline constexpr int kListenBacklog = 4096;

/// A listening TCP socket on 127.0.0.1 with a port the system chooses, with a
/// backlog of kListenBacklog.
std::expected<Socket, ErrorText> tcp_listen_loopback();

/// The local address of a bound socket.
std::expected<Ipv4Address, ErrorText> local_address(const Socket& socket);

enum class WaitResult { ready, timed_out, failed };

/// Waits up to `timeout_ms` (0: just look) for the socket to be readable: a pending
/// connection on a listening socket, data or end of stream on a connected one.
WaitResult wait_readable(const Socket& socket, int timeout_ms);

/// Accepts one pending connection.
std::expected<Socket, ErrorText> accept_connection(const Socket& listener);

/// Connects to `address`, giving up after `timeout_ms`.
std::expected<Socket, ErrorText> connect_with_timeout(const Ipv4Address& address, int timeout_ms);

/// Resolves `host` (a name, or an IPv4 or IPv6 address) and connects to the first
/// of its addresses that answers on `port`, all within `timeout_ms`. The socket
/// is blocking, with Nagle's delay off (a small request goes out at once). The
/// error names the host when it cannot be resolved, else the last address's failure.
std::expected<Socket, ErrorText> connect_to_host(const std::string& host, std::uint16_t port, int timeout_ms);

/// Receives up to `size` bytes; 0 means the peer closed its side.
std::expected<std::size_t, ErrorText> receive_some(const Socket& socket, char* buffer, std::size_t size);

/// Sends every byte, retrying after interruptions and short writes.
std::expected<void, ErrorText> send_all(const Socket& socket, std::string_view bytes);

/// send_all for bytes that lie in several places, sent in order as one stream
/// without joining them first (one system call when the socket takes them all).
std::expected<void, ErrorText> send_all(const Socket& socket, std::span<const std::string_view> pieces);

// The calls below serve one thread that multiplexes many sockets: none of them waits.

/// Makes calls on the socket return at once instead of waiting.
std::expected<void, ErrorText> set_non_blocking(const Socket& socket);

/// One socket of a multiplexed wait and what the wait found on it.
struct PollItem {
    std::intptr_t handle = -1;
    bool ready = false;  // readable, end of stream, reset or failed: a receive will not wait
};

/// Waits up to `timeout_ms` (0: just look) until any socket in `items` is ready and
/// marks every ready one. timed_out also covers an interrupted wait.
WaitResult wait_any_readable(std::vector<PollItem>& items, int timeout_ms);

/// Accepts one pending connection without waiting; nothing when none is pending.
/// The connection is non-blocking.
std::expected<std::optional<Socket>, ErrorText> accept_pending(const Socket& listener);

/// Receives what has arrived without waiting: nothing when no byte is there yet,
/// 0 when the peer closed its side.
std::expected<std::optional<std::size_t>, ErrorText> receive_available(const Socket& socket, char* buffer,
                                                                       std::size_t size);

/// Half-closes: the peer reads end of stream, while this side can still receive.
std::expected<void, ErrorText> shutdown_send(const Socket& socket);

/// True when the peer has reset the connection (closed it abortively), also after
/// it had closed its sending side in order and also while bytes it sent before are
/// still unread: a sender that gave up waiting does that. Never waits.
bool peer_reset(const Socket& socket);

/// Closes with a reset instead of an orderly close, so the peer learns that what
/// it sent was not taken (an orderly close means "read in full" between agents).
void close_with_reset(Socket& socket);

/// From now on every close of `socket` resets it, the system's own close when the
/// process dies included, until close_orderly: a peer is never told "taken" by
/// accident.
void reset_on_close(const Socket& socket);

/// An orderly close (the peer reads end of stream), also after reset_on_close.
void close_orderly(Socket& socket);

/// The account behind a loopback socket, as the checks below learn it.
struct SocketOwner {
    bool same_user = false;  // the account that runs this process
    std::string account;     // how a trace line names it: "uid 65534", "pid 42, S-1-5-21-..."
};

/// Who holds the other end of a connected loopback socket. Linux: the kernel's
/// socket diagnostics for the exact four-tuple (the uid the peer's socket was
/// created with); Windows: the owning process of the peer's TCP table row and its
/// token user. Ask once bytes have arrived from the peer: Wine names a row's
/// process only once that process holds the socket, and lists a half-closed one
/// as connected no more. Error: the peer could not be identified (gone, not
/// reported, not supported on this system): callers refuse.
std::expected<SocketOwner, ErrorText> peer_socket_owner(const Socket& connection);

/// peer_socket_owner for the connections one thread serves in one turn of its
/// wait. What a look-up reads may serve the next ones of the same turn (Windows
/// reads its TCP table once for all of them, which under Wine costs milliseconds
/// per connected socket of the machine; Linux keeps one diagnostics socket open).
/// A row is only trusted for the connection it names, and the object is meant to
/// live for one turn: made after the wait, dropped before the next one.
class PeerOwnerLookup {
public:
    PeerOwnerLookup();
    PeerOwnerLookup(const PeerOwnerLookup&) = delete;
    PeerOwnerLookup& operator=(const PeerOwnerLookup&) = delete;
    ~PeerOwnerLookup();

    std::expected<SocketOwner, ErrorText> owner_of(const Socket& connection);

private:
    struct State;  // per system; made at the first look-up
    std::unique_ptr<State> state_;
};

/// Who owns the listening socket that `connection` (connected to a loopback port)
/// reached: the port's LISTEN row, looked up as above. Error as above.
std::expected<SocketOwner, ErrorText> listening_socket_owner(const Socket& connection);

// ----------------------------------------------------------------- programs

struct CapturedRun {
    int exit_code = 0;
    std::string standard_output;
};

/// Runs `program` (looked up on PATH) with `args`, standard input empty, standard
/// error discarded, no console window, and waits for it. Nothing when it cannot be
/// started.
std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args);

/// What a child listener is started with. Windows quotes the arguments into one
/// command line and sorts the environment into a block (platform/child_command.h).
struct ChildLaunch {
    std::filesystem::path exe;
    std::vector<std::string> args;                          // without argv[0]
    std::vector<std::pair<std::string, std::string>> env;   // empty: inherit
    /// A claim of this process that the child serves under (adopt_handed_claim);
    /// null: none. It stays this process's too.
    const FileLock* claim = nullptr;
};

/// Starts the child sharing this process's standard input, output and error, waits
/// for it and returns its exit code (POSIX: a child killed by a signal gives
/// 128 + the signal number; Windows: 259 is returned as -1), or the launch error.
std::expected<int, std::string> run_child_and_wait(const ChildLaunch& launch);

// ------------------------------------------------------------------ console

/// Installs the one process-wide console interrupt handler (POSIX: SIGINT and
/// SIGTERM; Windows: SetConsoleCtrlHandler for Ctrl-C and Ctrl-Break). The handler
/// only stores true into `flag`. A second installation in one process fails.
bool install_interrupt_handler(std::atomic<bool>& flag);

/// What the installed handler last caught, for a trace line: "SIGINT", "SIGTERM",
/// "Ctrl-C", "Ctrl-Break"; empty when it has caught nothing.
std::string_view interrupt_cause();

/// Makes a write to a pipe whose reader has gone fail with an error instead of
/// ending the process (POSIX: SIGPIPE ignored; Windows writes already fail). Child
/// processes started afterwards get the default disposition back.
void ignore_broken_pipe();

enum class StdStream { out, err };

/// When the stream is a console (Windows), writes the UTF-8 text through the
/// console's wide-character path, so that marks and non-ASCII text show right
/// whatever the console's code page, and returns true. Returns false, having
/// written nothing, for a pipe or a file (and always on POSIX, whose terminals take
/// the bytes as they are): the caller then writes the exact bytes itself.
bool write_console_text(StdStream stream, std::string_view utf8);

/// Writes `bytes` to the stream's file descriptor, below the C library's buffer
/// (flush that first), in as few system calls as the stream takes, retrying after
/// interruptions; a console gets write_console_text. Returns how many bytes went
/// out: all of them, or those before the write that failed.
std::size_t write_std_bytes(StdStream stream, std::string_view bytes);

/// Reads standard input as bytes from here on. Windows' C runtime otherwise folds
/// CR LF into LF and ends the stream at a Ctrl-Z byte; POSIX has no text mode.
/// (Standard output and error are bytes from the start on every system.)
void set_stdin_binary();

/// True when standard input is an interactive terminal (a console on Windows),
/// where a program reading it would wait for someone to type.
bool stdin_is_terminal();

}  // namespace qiv::platform
