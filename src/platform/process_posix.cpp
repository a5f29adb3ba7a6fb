// Processes on POSIX: pids, the process table, and children started and waited for.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/util_posix.h"

// Processes are examined through signal 0 and /proc, and children are started with posix_spawn.
// Both launchers build their argument list with c_strings, give the child its default SIGPIPE
// handling through SpawnAttributes, and end in wait_for_child, which turns a wait status into one
// integer. run_captured collects the child's standard output through a pipe, while
// run_child_and_wait leaves the standard streams shared with this process and can pass on a
// claim's descriptor. Copying the environment takes env_lock, since environ is shared by the whole
// process.
extern char** environ;

namespace qiv::platform {

// ---------------------------------------------------------------- identity

bool is_windows() { return false; }

// ---------------------------------------------------------------- processes

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
    // To kill, 0 means the caller's own process group, and a value above INT32_MAX would turn
    // negative and address a group or everything, so neither may reach it.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    // Signal 0 delivers nothing and only checks that the target exists. EPERM also proves
    // existence: the process is there but belongs to someone else. An ended child that has not
    // been waited for still counts as alive.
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
        // Only all-digit names are processes; entries such as "self" or "meminfo" are skipped.
        if (end == entry->d_name || *end != '\0') continue;
        std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        // A process may end between the directory read and this open, so an unreadable entry is
        // dropped without failing the snapshot.
        if (!std::getline(stat_file, stat)) continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        auto open = stat.find('(');
        // Searching from the right finds the parenthesis that closes comm. For "42 (a) b) S 7" the
        // name becomes "a) b", and the rest yields state S and parent 7.
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        unsigned long ppid = 0;
        rest >> state >> ppid;
        std::string name = stat.substr(open + 1, close - open - 1);
        // comm is cut at 15 bytes; the executable's file name is more faithful.
        char link[4096];
        // readlink adds no terminator, so the length comes from n. When the link cannot be read,
        // as with kernel threads or other users' processes, the name from comm stays.
        ssize_t n = ::readlink((std::string("/proc/") + entry->d_name + "/exe").c_str(), link, sizeof link - 1);
        if (n > 0) {
            std::string exe(link, static_cast<std::size_t>(n));
            auto slash = exe.rfind('/');
            name = exe.substr(slash == std::string::npos ? 0 : slash + 1);
            const std::string deleted = " (deleted)";
            // Linux appends this suffix once the running executable has been unlinked. The size
            // test keeps a name consisting of the suffix alone from becoming empty.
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
    // The last byte stays zero because gethostname is told of one byte less, so even a truncated
    // name is terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

std::vector<std::string> command_line_utf8(int argc, char** argv) {
    // The program name is skipped, and an argc of 0 gives an empty range.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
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

// Gives the exit status, or 128 plus the signal number as shells do: a child killed by SIGKILL (9)
// yields 137. A negative result means the wait failed.
int wait_for_child(pid_t pid) {
    int status = 0;
    if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The result points into the given strings and ends with the null that exec requires. The strings
// must outlive it and stay unchanged while it is in use.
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
    // Close-on-exec keeps both pipe ends out of children started by other threads; the dup2 below
    // gives this child its own copy as descriptor 1.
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
    // The loop ends when the last write end is closed, which is why the parent's copy had to go
    // first. Output is drained before waiting, since a child blocked on a full pipe would never
    // exit.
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
    // An empty launch.env means inheriting this process's environment; otherwise the child gets
    // exactly the listed variables.
    if (launch.env.empty()) {
        std::lock_guard guard(env_lock());
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_strings.emplace_back(*e);
    } else {
        for (const auto& [name, value] : launch.env) env_strings.push_back(name + "=" + value);
    }
    const std::string handed_prefix = std::string(kHandedClaimVariable) + "=";
    // Applies to both sources, so an entry in launch.env cannot set the variable either.
    std::erase_if(env_strings, [&](const std::string& entry) { return entry.starts_with(handed_prefix); });
    SpawnActions spawn;
    if (launch.claim != nullptr) {
        const int fd = static_cast<int>(launch.claim->handle());
        // A dup2 onto itself clears close-on-exec in the child alone, so nothing
        // else this process starts meanwhile gets the descriptor.
        posix_spawn_file_actions_adddup2(&spawn.actions, fd, fd);
        env_strings.push_back(handed_prefix + std::to_string(fd));
    }
    // Built only after the last change to env_strings, because a later push_back could move the
    // strings and leave these pointers dangling.
    auto envp = c_strings(env_strings);

    SpawnAttributes attributes;
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, launch.exe.c_str(), &spawn.actions, &attributes.attributes, argv.data(),
                           envp.data());
    // posix_spawn returns its error number directly, so rc is reported here, whereas a failed wait
    // leaves its reason in errno.
    if (rc != 0) return std::unexpected(posix_error("posix_spawn " + launch.exe.string(), rc));
    int code = wait_for_child(pid);
    if (code < 0) return std::unexpected(posix_error("waitpid", errno));
    return code;
}

}  // namespace qiv::platform
