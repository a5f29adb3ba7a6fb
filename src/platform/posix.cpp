// POSIX implementation of platform.h (Linux; nothing here is Linux-only except
// the /proc walk of process_snapshot, which answers nothing elsewhere).
#include "platform/platform.h"

#include "base/utf8.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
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
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

std::expected<void, ErrorText> flush_to_disk(const std::filesystem::path& path) {
    Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (fd.get() < 0) return std::unexpected(posix_error("open " + path.string(), errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(posix_error("fsync " + path.string(), errno));
    return {};
}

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
    Fd fd(retry_eintr([&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }));
    if (fd.get() < 0) return std::unexpected(posix_error("open " + lock_path.string(), errno));
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
        return std::unexpected(posix_error("flock " + lock_path.string(), errno));
    }
    return FileLock(fd.release());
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
    if (::listen(static_cast<int>(socket.handle()), SOMAXCONN) != 0) {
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

std::expected<Socket, ErrorText> connect_with_timeout(const Ipv4Address& address, int timeout_ms) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected(posix_error("socket", errno));
    int fd = static_cast<int>(socket.handle());
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in sa = to_sockaddr(address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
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

    std::vector<std::string> env_strings;
    for (const auto& [name, value] : launch.env) env_strings.push_back(name + "=" + value);
    auto envp = c_strings(env_strings);

    SpawnAttributes attributes;
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, launch.exe.c_str(), nullptr, &attributes.attributes, argv.data(),
                           launch.env.empty() ? environ : envp.data());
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
