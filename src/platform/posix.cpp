// POSIX implementation of platform.h (Linux; nothing here is Linux-only except
// the /proc walk of process_snapshot, which answers nothing elsewhere, and the
// socket-diagnostics look-up of a socket's owner, which fails closed elsewhere).
#include "platform/platform.h"

#include "base/utf8.h"
#include "platform/replace_steps.h"

#include <arpa/inet.h>
#include <dirent.h>
#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

extern char** environ;

namespace qiv::platform {
namespace {

ErrorText posix_error(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Restarts a system call interrupted by a signal.
template <class F>
auto retry_eintr(F call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

/// Gives an open file or directory exactly `mode` when its mode differs (a umask
/// with owner bits, an earlier release's 0644). Failures are ignored: the file may
/// be another user's.
void keep_private(int fd, mode_t mode) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
}

sockaddr_in to_sockaddr(const Ipv4Address& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address.host);
    sa.sin_port = htons(address.port);
    return sa;
}

}  // namespace

// ---------------------------------------------------------------- identity

bool is_windows() { return false; }

// ---------------------------------------------------------------- processes

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

std::optional<std::vector<ProcessEntry>> process_snapshot() {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return std::nullopt;
    std::vector<ProcessEntry> entries;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        if (!std::getline(stat_file, stat)) continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        unsigned long ppid = 0;
        rest >> state >> ppid;
        std::string name = stat.substr(open + 1, close - open - 1);
        // comm is cut at 15 bytes; the executable's file name is more faithful.
        char link[4096];
        ssize_t n = ::readlink((std::string("/proc/") + entry->d_name + "/exe").c_str(), link, sizeof link - 1);
        if (n > 0) {
            std::string exe(link, static_cast<std::size_t>(n));
            auto slash = exe.rfind('/');
            name = exe.substr(slash == std::string::npos ? 0 : slash + 1);
            const std::string deleted = " (deleted)";
            if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
        }
        entries.push_back({static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(ppid), utf8_lossy(name)});
    }
    ::closedir(dir);
    return entries;
}

std::optional<std::filesystem::path> current_exe_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::optional<std::string> host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

std::vector<std::string> command_line_utf8(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}


// -------------------------------------------------------------- environment

namespace {
// setenv/getenv are not safe against each other; every access in this process
// goes through here.
std::mutex& env_lock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

std::optional<std::string> env_get(std::string_view name) {
    std::lock_guard guard(env_lock());
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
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
        out.emplace_back(utf8_lossy(entry.substr(0, eq)), utf8_lossy(entry.substr(eq + 1)));
    }
    return out;
}

// ------------------------------------------------------------------- files

std::filesystem::path temp_dir() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return "/tmp";
    return dir;
}

std::optional<std::filesystem::path> current_dir() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return dir;
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

std::expected<void, ErrorText> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(posix_error("rename " + from.string() + " -> " + to.string(), errno));
    }
    return {};
}

std::expected<void, ErrorText> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(posix_error("unlink " + path.string(), errno));
    }
    return {};
}

namespace replace_steps {

std::string path_for_message(const std::filesystem::path& path) { return path.string(); }

std::expected<Created, ErrorText> write_new_file(const std::filesystem::path& temp, std::string_view content) {
    Fd fd(retry_eintr(
        [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode); }));
    if (fd.get() < 0) {
        if (errno == EEXIST) return Created::name_taken;
        return std::unexpected(posix_error("cannot create " + temp.string(), errno));
    }
    keep_private(fd.get(), kPrivateFileMode);
    while (!content.empty()) {
        ssize_t n = retry_eintr([&] { return ::write(fd.get(), content.data(), content.size()); });
        if (n < 0) return std::unexpected(posix_error("cannot write " + temp.string(), errno));
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) {
        return std::unexpected(posix_error("cannot flush " + temp.string() + " to disk", errno));
    }
    if (::close(fd.release()) != 0) return std::unexpected(posix_error("cannot close " + temp.string(), errno));
    return Created::written;
}

std::expected<void, ErrorText> move_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
    return rename_replace(temp, target);
}

void sync_directory(const std::filesystem::path& dir) {
    Fd fd(retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (fd.get() >= 0) (void)retry_eintr([&] { return ::fsync(fd.get()); });
}

}  // namespace replace_steps

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp stamp;
    stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.file_id = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    return stamp;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the flock
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<FileLock, ErrorText> lock_file(const std::filesystem::path& lock_path) {
    Fd fd(retry_eintr([&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode); }));
    if (fd.get() < 0) return std::unexpected(posix_error("open " + lock_path.string(), errno));
    keep_private(fd.get(), kPrivateFileMode);
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
        return std::unexpected(posix_error("flock " + lock_path.string(), errno));
    }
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
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        return std::unexpected(posix_error("flock " + lock_path.string(), errno));
    }
    return std::optional<FileLock>(FileLock(fd.release()));
}

std::expected<void, ErrorText> write_lock_text(const FileLock& lock, std::string_view text) {
    int fd = static_cast<int>(lock.handle());
    if (retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0) return std::unexpected(posix_error("ftruncate", errno));
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = retry_eintr([&] {
            return ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        });
        if (n < 0) return std::unexpected(posix_error("pwrite", errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// ------------------------------------------------------------------ claims

std::expected<ClaimState, ErrorText> probe_claim(const std::filesystem::path& lock_path) {
    Fd fd(retry_eintr([&] { return ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ClaimState::no_lock_file;
        return std::unexpected(posix_error("open " + lock_path.string(), errno));
    }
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
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
    if (ec != std::errc{} || end != value.data() + value.size() || fd < 0) return handed;
    // The number must still name the lock file itself: a value left in an
    // environment by someone else may name any descriptor, or none.
    struct stat held{};
    struct stat named{};
    if (::fstat(fd, &held) != 0 || ::stat(lock_path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        return handed;
    }
    // The parent's open file holds the lock already; asking again through it
    // keeps it (and takes it, should nobody hold it), so success proves the claim.
    if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return handed;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return handed;
    handed.result = HandedClaimResult::adopted;
    handed.lock.emplace(fd);
    return handed;
}

// ------------------------------------------------------------ private files

std::expected<void, ErrorText> make_private_directory(const std::filesystem::path& dir, DirAccess,
                                                      WhenExisting existing) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
        if (existing == WhenExisting::make_private && (st.st_mode & 077) != 0) {
            (void)::chmod(dir.c_str(), st.st_mode & 07700);
        }
        return {};
    }
    if (errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto made = make_private_directory(parent, DirAccess::inherit, WhenExisting::keep); !made) return made;
    }
    if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
        int error = errno;
        if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(std::string(std::strerror(error)));
    }
    // Only a umask with owner bits leaves it short of 0700; it is rare, creation is too.
    (void)::chmod(dir.c_str(), kPrivateDirMode);
    return {};
}

std::expected<void, ErrorText> write_private_file(const std::filesystem::path& file, std::string_view bytes) {
    Fd fd(retry_eintr(
        [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode); }));
    if (fd.get() < 0) return std::unexpected(posix_error("cannot open " + file.string() + " for writing", errno));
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
            for (const char* suffix : companion_suffixes) make_private(file.native() + suffix);
        }
        return {};
    }
    if (errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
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
    if (::lstat(entry.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) (void)::chmod(entry.c_str(), st.st_mode & 07700);
}

// ------------------------------------------------------------------- clocks

std::optional<LocalTime> local_time(std::int64_t epoch_secs) {
    time_t t = static_cast<time_t>(epoch_secs);
    struct tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
    LocalTime out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.utc_offset_secs = static_cast<int>(tm.tm_gmtoff);
    out.zone = tm.tm_zone != nullptr && *tm.tm_zone != '\0' ? tm.tm_zone : offset_zone_name(out.utc_offset_secs);
    return out;
}

// ------------------------------------------------------------------ sockets

void Socket::close() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

std::expected<Socket, ErrorText> tcp_listen_loopback() {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected(posix_error("socket", errno));
    sockaddr_in sa = to_sockaddr(Ipv4Address{0x7F000001, 0});
    if (::bind(static_cast<int>(socket.handle()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return std::unexpected(posix_error("bind 127.0.0.1:0", errno));
    }
    if (::listen(static_cast<int>(socket.handle()), kListenBacklog) != 0) {
        return std::unexpected(posix_error("listen", errno));
    }
    return socket;
}

std::expected<Ipv4Address, ErrorText> local_address(const Socket& socket) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(static_cast<int>(socket.handle()), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return std::unexpected(posix_error("getsockname", errno));
    }
    return Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

WaitResult wait_readable(const Socket& socket, int timeout_ms) {
    pollfd pfd{static_cast<int>(socket.handle()), POLLIN, 0};
    int rc = ::poll(&pfd, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (rc < 0) return errno == EINTR ? WaitResult::timed_out : WaitResult::failed;
    if (rc == 0) return WaitResult::timed_out;
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) return WaitResult::ready;
    return WaitResult::failed;
}

std::expected<Socket, ErrorText> accept_connection(const Socket& listener) {
    int fd = retry_eintr([&] { return ::accept4(static_cast<int>(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) return std::unexpected(posix_error("accept", errno));
    return Socket(fd);
}

namespace {

std::expected<Socket, ErrorText> connect_address(int family, const sockaddr* address, socklen_t length,
                                                 int timeout_ms) {
    Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected(posix_error("socket", errno));
    int fd = static_cast<int>(socket.handle());
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(posix_error("connect", errno));
        pollfd pfd{fd, POLLOUT, 0};
        int rc = retry_eintr([&] { return ::poll(&pfd, 1, timeout_ms); });
        if (rc == 0) return std::unexpected(std::string("connect: timed out"));
        if (rc < 0) return std::unexpected(posix_error("poll", errno));
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) return std::unexpected(posix_error("connect", error));
    }
    ::fcntl(fd, F_SETFL, flags);
    return socket;
}

struct AddressListFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::expected<Socket, ErrorText> connect_with_timeout(const Ipv4Address& address, int timeout_ms) {
    sockaddr_in sa = to_sockaddr(address);
    return connect_address(AF_INET, reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeout_ms);
}

std::expected<Socket, ErrorText> connect_to_host(const std::string& host, std::uint16_t port, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return std::unexpected("resolving " + host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, AddressListFree> list(found);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    ErrorText last = "connect: no address for " + host;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::unexpected(std::string("connect: timed out"));
        auto socket = connect_address(entry->ai_family, entry->ai_addr, entry->ai_addrlen, static_cast<int>(left));
        if (!socket) {
            last = socket.error();
            continue;
        }
        int on = 1;
        ::setsockopt(static_cast<int>(socket->handle()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return socket;
    }
    return std::unexpected(last);
}

std::expected<std::size_t, ErrorText> receive_some(const Socket& socket, char* buffer, std::size_t size) {
    ssize_t n = retry_eintr([&] { return ::recv(static_cast<int>(socket.handle()), buffer, size, 0); });
    if (n < 0) return std::unexpected(posix_error("recv", errno));
    return static_cast<std::size_t>(n);
}

std::expected<void, ErrorText> send_all(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = retry_eintr(
            [&] { return ::send(static_cast<int>(socket.handle()), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        if (n < 0) return std::unexpected(posix_error("send", errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, ErrorText> send_all(const Socket& socket, std::span<const std::string_view> pieces) {
    std::vector<iovec> vectors;
    for (auto piece : pieces) {
        if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        msghdr message{};
        message.msg_iov = vectors.data() + first;
        message.msg_iovlen = std::min<std::size_t>(vectors.size() - first, IOV_MAX);
        ssize_t n = retry_eintr([&] { return ::sendmsg(static_cast<int>(socket.handle()), &message, MSG_NOSIGNAL); });
        if (n < 0) return std::unexpected(posix_error("sendmsg", errno));
        auto sent = static_cast<std::size_t>(n);
        while (first < vectors.size() && sent >= vectors[first].iov_len) sent -= vectors[first++].iov_len;
        if (sent > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + sent;
            vectors[first].iov_len -= sent;
        }
    }
    return {};
}

std::expected<void, ErrorText> set_non_blocking(const Socket& socket) {
    int fd = static_cast<int>(socket.handle());
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(posix_error("fcntl", errno));
    return {};
}

WaitResult wait_any_readable(std::vector<PollItem>& items, int timeout_ms) {
    std::vector<pollfd> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fds[i] = pollfd{static_cast<int>(items[i].handle), POLLIN, 0};
    }
    int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms < 0 ? 0 : timeout_ms);
    if (rc < 0) return errno == EINTR ? WaitResult::timed_out : WaitResult::failed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].ready = (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return rc == 0 ? WaitResult::timed_out : WaitResult::ready;
}

std::expected<std::optional<Socket>, ErrorText> accept_pending(const Socket& listener) {
    for (;;) {
        int fd = ::accept4(static_cast<int>(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return std::optional<Socket>(Socket(fd));
        // A peer that gave up while queued is simply gone; look at the next one.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
        return std::unexpected(posix_error("accept", errno));
    }
}

std::expected<std::optional<std::size_t>, ErrorText> receive_available(const Socket& socket, char* buffer,
                                                                       std::size_t size) {
    ssize_t n = retry_eintr([&] { return ::recv(static_cast<int>(socket.handle()), buffer, size, MSG_DONTWAIT); });
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return std::unexpected(posix_error("recv", errno));
}

std::expected<void, ErrorText> shutdown_send(const Socket& socket) {
    if (::shutdown(static_cast<int>(socket.handle()), SHUT_WR) != 0) return std::unexpected(posix_error("shutdown", errno));
    return {};
}

bool peer_reset(const Socket& socket) {
    int fd = static_cast<int>(socket.handle());
    // A reset that follows the peer's orderly half-close shows only as the
    // socket's pending error (EPIPE then, ECONNRESET before it): a receive keeps
    // answering end of stream, or hands out bytes still queued.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
        return error == ECONNRESET || error == EPIPE;
    }
    char byte = 0;
    ssize_t n = retry_eintr([&] { return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
    return n < 0 && errno == ECONNRESET;
}

void close_with_reset(Socket& socket) {
    if (!socket.valid()) return;
    reset_on_close(socket);
    socket.close();
}

void reset_on_close(const Socket& socket) {
    if (!socket.valid()) return;
    linger abort_now{1, 0};
    ::setsockopt(static_cast<int>(socket.handle()), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
}

void close_orderly(Socket& socket) {
    if (!socket.valid()) return;
    linger orderly{0, 0};
    ::setsockopt(static_cast<int>(socket.handle()), SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly);
    socket.close();
}

// ------------------------------------------------------------- socket owner

namespace {

struct Endpoints {
    sockaddr_in local{};
    sockaddr_in remote{};
};

std::expected<Endpoints, ErrorText> endpoints_of(const Socket& connection) {
    Endpoints ends;
    socklen_t len = sizeof ends.local;
    if (::getsockname(static_cast<int>(connection.handle()), reinterpret_cast<sockaddr*>(&ends.local), &len) != 0) {
        return std::unexpected(posix_error("getsockname", errno));
    }
    len = sizeof ends.remote;
    if (::getpeername(static_cast<int>(connection.handle()), reinterpret_cast<sockaddr*>(&ends.remote), &len) != 0) {
        return std::unexpected(posix_error("getpeername", errno));
    }
    if (ends.local.sin_family != AF_INET || ends.remote.sin_family != AF_INET) {
        return std::unexpected(std::string("not an IPv4 connection"));
    }
    return ends;
}

#if defined(__linux__)

struct DiagRow {
    std::uint32_t uid = 0;
    std::uint32_t inode = 0;  // 0: no process holds the socket any more
    std::uint8_t state = 0;
};

constexpr std::uint8_t kTcpListen = 10;  // TCP_LISTEN of the kernel's state numbers

std::expected<Fd, ErrorText> open_diagnostics() {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::unexpected(posix_error("socket diagnostics", errno));
    return fd;
}

/// The kernel's row for the TCP socket whose own address is `own` and whose peer
/// is `peer`; with a zero peer, the socket listening on `own` (the one a new
/// connection to it would reach). One request, answered synchronously: an IPv6
/// socket talking IPv4 is found by the same IPv4 request.
std::expected<DiagRow, ErrorText> diag_lookup(int diagnostics, const sockaddr_in& own, const sockaddr_in& peer) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = own.sin_port;
    message.request.id.idiag_src[0] = own.sin_addr.s_addr;
    message.request.id.idiag_dport = peer.sin_port;
    message.request.id.idiag_dst[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (retry_eintr([&] {
            return ::sendto(diagnostics, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                            sizeof kernel);
        }) < 0) {
        return std::unexpected(posix_error("socket diagnostics", errno));
    }
    // The kernel answers inside the send, so the answer is there already; never wait.
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got = retry_eintr([&] { return ::recv(diagnostics, buffer, sizeof buffer, MSG_DONTWAIT); });
    if (got < 0) return std::unexpected(posix_error("socket diagnostics", errno));
    auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
    if (!NLMSG_OK(reply, static_cast<std::size_t>(got))) {
        return std::unexpected(std::string("socket diagnostics: short answer"));
    }
    if (reply->nlmsg_type == NLMSG_ERROR) {
        auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(reply));
        if (error->error == -ENOENT) return std::unexpected(std::string("socket diagnostics: no such socket"));
        return std::unexpected(posix_error("socket diagnostics", -error->error));
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::unexpected(std::string("socket diagnostics: unexpected answer"));
    }
    const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    if (row->id.idiag_sport != own.sin_port || row->id.idiag_dport != peer.sin_port) {
        return std::unexpected(std::string("socket diagnostics: answer for another socket"));
    }
    return DiagRow{row->idiag_uid, row->idiag_inode, row->idiag_state};
}

/// Since 4.10 the kernel keeps a socket's uid in the socket itself, so it stays
/// true after its process closed it (a sender that wrote and closed at once).
/// Older kernels read it through the socket's file and report root once no
/// process holds it.
bool kernel_keeps_socket_uid() {
    static const bool keeps = [] {
        utsname name{};
        if (::uname(&name) != 0) return false;
        unsigned major = 0;
        unsigned minor = 0;
        if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
        return major > 4 || (major == 4 && minor >= 10);
    }();
    return keeps;
}

std::expected<SocketOwner, ErrorText> owner_from_row(const DiagRow& row) {
    // On a kernel that reads the uid through the socket's file, root for a socket
    // no process holds any more is nobody's word for it.
    if (row.uid == 0 && row.inode == 0 && !kernel_keeps_socket_uid()) {
        return std::unexpected(std::string("its socket is held by no process, so its owner is unknown"));
    }
    return SocketOwner{row.uid == static_cast<std::uint32_t>(::geteuid()), "uid " + std::to_string(row.uid)};
}

}  // namespace

struct PeerOwnerLookup::State {
    Fd diagnostics;
};

PeerOwnerLookup::PeerOwnerLookup() = default;
PeerOwnerLookup::~PeerOwnerLookup() = default;

std::expected<SocketOwner, ErrorText> PeerOwnerLookup::owner_of(const Socket& connection) {
    auto ends = endpoints_of(connection);
    if (!ends) return std::unexpected(ends.error());
    if (!state_) {
        auto diagnostics = open_diagnostics();
        if (!diagnostics) return std::unexpected(diagnostics.error());
        state_ = std::make_unique<State>(State{std::move(*diagnostics)});
    }
    auto row = diag_lookup(state_->diagnostics.get(), ends->remote, ends->local);
    if (!row) return std::unexpected(row.error());
    return owner_from_row(*row);
}

std::expected<SocketOwner, ErrorText> peer_socket_owner(const Socket& connection) {
    return PeerOwnerLookup().owner_of(connection);
}

std::expected<SocketOwner, ErrorText> listening_socket_owner(const Socket& connection) {
    auto ends = endpoints_of(connection);
    if (!ends) return std::unexpected(ends.error());
    auto diagnostics = open_diagnostics();
    if (!diagnostics) return std::unexpected(diagnostics.error());
    sockaddr_in nobody{};
    nobody.sin_family = AF_INET;
    auto row = diag_lookup(diagnostics->get(), ends->remote, nobody);
    if (!row) return std::unexpected(row.error());
    if (row->state != kTcpListen) return std::unexpected(std::string("no socket listens on that port"));
    return owner_from_row(*row);
}

#else  // POSIX systems without a socket-diagnostics look-up

// No portable call names the owner of a TCP peer. Failing closed keeps strangers
// out; messages then travel through the spool, which the listener drains.
}  // namespace

struct PeerOwnerLookup::State {};

PeerOwnerLookup::PeerOwnerLookup() = default;
PeerOwnerLookup::~PeerOwnerLookup() = default;

std::expected<SocketOwner, ErrorText> PeerOwnerLookup::owner_of(const Socket& connection) {
    if (auto ends = endpoints_of(connection); !ends) return std::unexpected(ends.error());
    return std::unexpected(std::string("this system offers no way to learn a TCP peer's owner"));
}

std::expected<SocketOwner, ErrorText> peer_socket_owner(const Socket& connection) {
    return PeerOwnerLookup().owner_of(connection);
}

std::expected<SocketOwner, ErrorText> listening_socket_owner(const Socket& connection) {
    return PeerOwnerLookup().owner_of(connection);
}

#endif

// ----------------------------------------------------------------- programs

namespace {

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// An ignored SIGPIPE (see ignore_broken_pipe) would be inherited across exec; a
// child gets the default back, as it would from a shell.
struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() {
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

int wait_for_child(pid_t pid) {
    int status = 0;
    if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    auto argv = c_strings(argv_strings);
    SpawnAttributes attributes;
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), &spawn.actions, &attributes.attributes, argv.data(), environ) != 0) {
        return std::nullopt;
    }
    ::close(write_end.release());

    CapturedRun run;
    char buffer[4096];
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(read_end.get(), buffer, sizeof buffer); });
        if (n <= 0) break;
        run.standard_output.append(buffer, static_cast<std::size_t>(n));
    }
    run.exit_code = wait_for_child(pid);
    // posix_spawnp reports a missing program as exit status 127 on some systems.
    if (run.exit_code == 127 && run.standard_output.empty()) return std::nullopt;
    return run;
}

std::expected<int, std::string> run_child_and_wait(const ChildLaunch& launch) {
    std::vector<std::string> argv_strings{launch.exe.string()};
    argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
    auto argv = c_strings(argv_strings);

    // The variable that names a passed-on claim is ours to set: a value inherited
    // from elsewhere would name a descriptor the child does not have.
    std::vector<std::string> env_strings;
    if (launch.env.empty()) {
        std::lock_guard guard(env_lock());
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_strings.emplace_back(*e);
    } else {
        for (const auto& [name, value] : launch.env) env_strings.push_back(name + "=" + value);
    }
    const std::string handed_prefix = std::string(kHandedClaimVariable) + "=";
    std::erase_if(env_strings, [&](const std::string& entry) { return entry.starts_with(handed_prefix); });
    SpawnActions spawn;
    if (launch.claim != nullptr) {
        const int fd = static_cast<int>(launch.claim->handle());
        // A dup2 onto itself clears close-on-exec in the child alone, so nothing
        // else this process starts meanwhile gets the descriptor.
        posix_spawn_file_actions_adddup2(&spawn.actions, fd, fd);
        env_strings.push_back(handed_prefix + std::to_string(fd));
    }
    auto envp = c_strings(env_strings);

    SpawnAttributes attributes;
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, launch.exe.c_str(), &spawn.actions, &attributes.attributes, argv.data(),
                           envp.data());
    if (rc != 0) return std::unexpected(posix_error("posix_spawn " + launch.exe.string(), rc));
    int code = wait_for_child(pid);
    if (code < 0) return std::unexpected(posix_error("waitpid", errno));
    return code;
}

// ------------------------------------------------------------------ console

namespace {
std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
std::atomic<int> g_interrupt_signal{0};

extern "C" void on_interrupt(int signal_number) {
    g_interrupt_signal.store(signal_number);
    if (auto* flag = g_interrupt_flag.load()) flag->store(true);
}
}  // namespace

std::string_view interrupt_cause() {
    switch (g_interrupt_signal.load()) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return {};
    }
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

bool install_interrupt_handler(std::atomic<bool>& flag) {
    std::atomic<bool>* expected = nullptr;
    if (!g_interrupt_flag.compare_exchange_strong(expected, &flag)) return false;
    struct sigaction action{};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
        g_interrupt_flag.store(nullptr);
        return false;
    }
    return true;
}

void set_stdin_binary() {}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace qiv::platform
