// End-to-end figures of real `qiv` listeners, each beside a bare baseline that
// this program measures in the same run, so that ratios compare like with like
// on whatever machine runs it. Linux only (/proc for CPU time and memory).
//
// usage: engine_bench <qiv executable> [--micro-json FILE] [--idle-window-secs N]
//                     [--out FILE] [--only relay]
// `--only relay` stops after the local send figures and the cross-machine ones.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "pulses/pulses.h"
#include "listener/event_writer.h"
#include "store/registry.h"
#include "store/spool.h"
#include "reference_frames.h"
#include "wire/frame_codec.h"
#include "wire/send_policy.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qiv::platform::Ipv4Address;
using qiv::platform::Socket;

namespace {

// Milliseconds from a to b as a fraction; negative if b is the earlier instant. The result is a
// steady-clock difference, so a change of the wall clock during a run does not shift it.
double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Nearest-rank percentile with p between 0 and 1: the index is p * (n - 1) rounded to the nearest
// whole number. For 280 values and p = 0.99 that is 0.99 * 279 + 0.5 = 276.71, so index 276, the
// fourth largest. With an even count, p = 0.5 gives the upper of the two middle values. The vector
// comes in by value, so the sort leaves the caller's order alone. No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// ------------------------------------------------------------- a listener

/// One `qiv poll <id> listen` with its stdout on a pipe that this program reads.
class Listener {
public:
    // Forks and execs the listener with its home, user directory and working directory under
    // `root`. The child changes directory before the exec, so `exe` has to be an absolute path. A
    // failed chdir or exec ends the child with 127, which this side notices as end of file on the
    // pipe.
    Listener(const fs::path& exe, const fs::path& root, const std::string& id) : id_(id) {
        int out[2];
        // Close-on-exec keeps both ends out of other programs started later. If one of them held
        // the writing end, the pipe would not report end of file when this listener dies. The copy
        // that dup2 makes on descriptor 1 does not carry the flag and so survives the exec.
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::setenv("YRN_HOME", (root / "yrn").c_str(), 1);
            ::setenv("HOME", (root / "user").c_str(), 1);
            ::setenv("USERPROFILE", (root / "user").c_str(), 1);
            ::unsetenv("YRN_TRACE");
            if (::chdir((root / "work").c_str()) != 0) ::_exit(127);
            ::execl(exe.c_str(), "qiv", "poll", id.c_str(), "listen", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The reading end is non-blocking because forget_output reads until the pipe is empty and
        // would otherwise hang there. The flag belongs to the open pipe end, so a helper that gets
        // a duplicate of this descriptor sees it too; the readers therefore poll before they read.
        out_ = out[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    // The object owns a process and a descriptor; a copy would kill and close both twice.
    Listener(const Listener&) = delete;
    // Kills the listener outright and reaps it, so when a section's block ends the process is gone
    // before the next section starts measuring or the home directory is removed.
    ~Listener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    int pid() const { return pid_; }
    int out_fd() const { return out_; }
    /// Reads stdout until `bytes` more have arrived; the instant the last came.
    std::optional<Clock::time_point> wait_bytes(std::size_t bytes, std::chrono::milliseconds timeout) {
        auto end = Clock::now() + timeout;
        // Bytes that wait_line or wait_count had already read but not used up count towards the
        // total. They are dropped here, and what this method reads itself is counted but not kept,
        // so no later call can search it. Call forget_output first to count from a clean start.
        std::size_t have = buffered_.size();
        buffered_.clear();
        std::vector<char> chunk(1 << 20);
        while (have < bytes) {
            // The time left is cut to whole milliseconds, so less than 1 ms counts as the
            // deadline. An interrupted or timed-out poll comes back here through `continue` and
            // does not wait longer than the limit in all.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            auto n = ::read(out_, chunk.data(), chunk.size());
            // After a successful poll, 0 means that the listener has closed its stdout, usually by
            // exiting, so waiting on would be pointless.
            if (n <= 0) return std::nullopt;
            have += static_cast<std::size_t>(n);
        }
        return Clock::now();
    }

    /// Waits until a stdout line contains `needle`; returns the instant it was read.
    std::optional<Clock::time_point> wait_line(const std::string& needle, std::chrono::milliseconds timeout) {
        auto end = Clock::now() + timeout;
        for (;;) {
            // The buffer is searched before any read, because one read can bring in several lines.
            // A later call then finds its line here, and the instant returned is that of the last
            // read made by this method, which may lie well before the call.
            auto found = buffered_.find(needle);
            if (found != std::string::npos) {
                auto line_end = buffered_.find('\n', found);
                // Drops everything up to and including the matched line, so lines before it can no
                // longer be found: callers have to wait for lines in the order they are printed.
                // If the newline has not arrived yet, the whole buffer goes and the rest of that
                // line stays at the front of what is read next.
                buffered_.erase(0, line_end == std::string::npos ? buffered_.size() : line_end + 1);
                return last_read_;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            last_read_ = Clock::now();
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    /// Waits until `count` lines holding `needle` have been read since the last forget_output.
    bool wait_count(const std::string& needle, std::size_t count, std::chrono::milliseconds timeout) {
        auto end = Clock::now() + timeout;
        for (;;) {
            std::size_t seen = 0;
            // Counts again from the start of the buffer after each read, so a needle split across
            // two reads is found once its second half arrives. Nothing is removed: a second call
            // with the same needle counts the same lines again unless forget_output comes between.
            for (auto at = buffered_.find(needle); at != std::string::npos; at = buffered_.find(needle, at + 1)) ++seen;
            if (seen >= count) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Empties the pipe and then the buffer. It covers what the listener has printed up to now; a
    // line printed a moment later still turns up in the next wait, which is why successive
    // measurements use different text in their messages.
    void forget_output() {
        char chunk[65536];
        while (::read(out_, chunk, sizeof chunk) > 0) {
        }
        buffered_.clear();
    }

private:
    std::string id_;
    int pid_ = -1;
    int out_ = -1;
    std::string buffered_;
    // Set by wait_line alone; wait_bytes and wait_count leave it as it was.
    Clock::time_point last_read_;
};

// ------------------------------------------------------------- the bare server

/// A minimal loopback server: one frame per connection, a line per frame on a pipe.
class BareServer {
public:
    // The thread starts last, when the socket, the address and the pipe that serve() uses are in
    // place. A listening socket that cannot be opened is not handled: the run has no baseline
    // without it.
    BareServer() {
        auto socket = qiv::platform::tcp_listen_loopback();
        listening_ = std::move(*socket);
        address_ = *qiv::platform::local_address(listening_);
        if (::pipe2(lines_, O_CLOEXEC) != 0) std::abort();
        thread_ = std::thread([this] { serve(); });
    }
    ~BareServer() {
        // The flag alone would not end serve(), which sits in accept. The connection made next
        // wakes it, it sees the flag and leaves its loop. The pipe is closed after the join, so
        // the thread cannot write to a closed or reused descriptor.
        stop_ = true;
        (void)qiv::platform::connect_with_timeout(address_, 1000);
        thread_.join();
        ::close(lines_[0]);
        ::close(lines_[1]);
    }
    Ipv4Address address() const { return address_; }
    /// Reads one line from the server's pipe; the instant it was read.
    Clock::time_point wait_line() {
        char byte = 0;
        // Reads byte by byte so that nothing past the newline is taken; the next line stays in the
        // pipe for the next call. End of file or an error also ends the loop and still returns an
        // instant.
        while (::read(lines_[0], &byte, 1) == 1 && byte != '\n') {
        }
        return Clock::now();
    }

private:
    void serve() {
        while (!stop_) {
            auto connection = qiv::platform::accept_connection(listening_);
            // A failed accept is simply tried again. The connection made by the destructor also
            // ends up here and is dropped unread.
            if (!connection || stop_) continue;
            auto text = qiv::read_message(*connection, Clock::now() + 5s);
            connection->close();
            if (text) {
                // The last character is overwritten with the newline instead of one being added,
                // so a single write carries the whole line and wait_line has its end mark. The
                // text arrives on the pipe one byte shorter in content than it was sent.
                text->back() = '\n';
                (void)!::write(lines_[1], text->data(), text->size());
            }
        }
    }
    Socket listening_;
    Ipv4Address address_;
    int lines_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Tells send_frame whether to look up who owns the listening socket. `none` is for the bare
// server, whose figure should contain no more than connect, frame and acknowledgement.
enum class OwnerCheck { none, listener };

/// connect + frame + wait for the acknowledgement: what send_message does on the wire, including
/// its look-up of the listening socket's owner before the write (not for the bare server).
bool send_frame(const Ipv4Address& address, const std::string& body, OwnerCheck check = OwnerCheck::listener) {
    // A new connection for each frame, with up to 2000 ms to connect. The false results cover a
    // failed connect, a foreign or unknown owner, a failed write and an acknowledgement other than
    // `taken`. The latency loops ignore the result and judge by whether the line shows up.
    auto socket = qiv::platform::connect_with_timeout(address, 2000);
    if (!socket) return false;
    if (check == OwnerCheck::listener) {
        auto owner = qiv::platform::listening_socket_owner(*socket);
        if (!owner || !owner->same_user) return false;
    }
    if (!qiv::platform::send_all(*socket, qiv::encode_frame("bench", body))) return false;
    return qiv::await_acknowledgement(*socket) == qiv::Acknowledgement::taken;
}

// ------------------------------------------------------------- the home

struct Home {
    fs::path root;
    // The process id in the name keeps simultaneous runs apart. A directory left by an earlier run
    // that had the same id is deleted first, so no old spool or ready file is taken for a new one.
    explicit Home(const std::string& name) {
        root = fs::temp_directory_path() / ("qiv-bench-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "yrn");
        fs::create_directories(root / "user");
        fs::create_directories(root / "work");
    }
    // The error_code form is used because an exception from a destructor would end the program.
    // Declare a Home before the processes that live in it: destruction runs in reverse, so they
    // are killed before their files go.
    ~Home() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path qivery() const { return root / "yrn" / "qivery"; }
    fs::path perch(const std::string& id) const { return qivery() / id; }
};

// Looks for the ready file every 10 ms for up to 30 s. Only its existence is tested, so a file
// left by an earlier listener with the same id would count at once; the sections use ids of their
// own for that reason.
bool wait_idle(const Home& home, const std::string& id) {
    auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
        if (fs::exists(home.perch(id) / ".idle-ready")) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Both look-ups are dereferenced without a test, so call this only after wait_idle has returned
// true for the same id.
Ipv4Address address_of(const Home& home, const std::string& id) {
    auto text = qiv::lookup_address(id, home.qivery());
    return *qiv::parse_address(*text);
}

// ------------------------------------------------------------- /proc

/// CPU time of every thread of `pid`, from the scheduler's nanosecond counters
/// (utime/stime tick at 10 ms, too coarse for an idle process).
double cpu_seconds(int pid) {
    double total = 0;
    std::error_code error;
    // Sums the threads that exist at this moment; callers take the difference of two readings.
    // With the error_code form, a process that has gone gives 0 instead of an exception.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double on_cpu_ns = 0;
        // The first field of schedstat is the time spent on a CPU in nanoseconds: 15,000,000 adds
        // 0.015 s.
        if (schedstat >> on_cpu_ns) total += on_cpu_ns / 1e9;
    }
    return total;
}

long peak_rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is the high-water mark of resident memory. It does not fall when memory is given
        // back, so an idle figure has to be read before the load is applied. stol skips the
        // padding and stops before the unit. The result is -1 if there is no such line.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

/// The bare idle loop: the stats one listener turn makes on an idle perch, and
/// a 500 ms poll on a listening socket. Runs in a child so its CPU is its own.
int start_bare_idle_loop(const Home& home, const std::string& id) {
    // The parent gets the child's pid and has to kill and reap it, because the loop below does not
    // end. The child keeps running this program's code without an exec, so it measures system
    // calls and not start-up.
    int pid = ::fork();
    if (pid != 0) return pid;
    auto socket = qiv::platform::tcp_listen_loopback();
    const fs::path perch = home.perch(id);
    const std::vector<fs::path> files = {
        home.root / "yrn" / "pulses" / (id + ".json"), perch / "ready", perch / ".idle-ready", perch / ".stop",
        perch / "spool.db", perch / "spool.db-wal", home.root / "work" / ".claude" / (id + ".commune"),
        home.root / "work" / ".claude" / (id + ".signoff"), home.root / "user" / ".claude" / "plugins" /
                                                                 "installed_plugins.json"};
    // Nobody connects to the socket, so wait_readable runs to its full 500 ms and the nine stats
    // are made about twice a second. The results are ignored: what counts is the cost of asking,
    // whether or not a file exists.
    for (;;) {
        struct stat st{};
        for (const auto& file : files) ::stat(file.c_str(), &st);
        (void)qiv::platform::wait_readable(*socket, 500);
    }
}

// ------------------------------------------------------------- outside programs

/// Starts this program again in one of its helper modes (below), its stdout on a
/// new pipe, with `pass_fd` (if any) as its descriptor 3. Returns pid and the
/// pipe's reading end.
std::pair<int, int> start_helper(const std::vector<std::string>& args, int pass_fd = -1) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    int pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // Descriptor 3 is the number run_client reads from. The duplicate shares the pipe with the
        // caller's descriptor, so bytes the helper reads are gone for the caller, and the two must
        // not read at the same time.
        if (pass_fd >= 0) ::dup2(pass_fd, 3);
        std::vector<char*> argv;
        // The link is resolved to a path so that the same program is started whatever argv[0] or
        // the working directory is. main recognises the helper modes by their first argument and
        // the exact argument count, so a new mode needs its check there.
        static std::string self = fs::read_symlink("/proc/self/exe").string();
        argv.push_back(self.data());
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(self.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    return {pid, out[0]};
}

// Returns at end of file, which comes when the last writing end is closed. That is why
// start_helper closes its own copy of that end in the parent.
std::string read_all(int fd) {
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

/// Helper mode: a bare server that accepts, reads one frame, acknowledges it, closes,
/// and writes the frame's text to stdout. Its port goes to `port_file`.
int run_bare_server(const char* port_file) {
    auto socket = qiv::platform::tcp_listen_loopback();
    auto address = qiv::platform::local_address(*socket);
    // The stream is a temporary and is closed at the end of the statement, so the port is in the
    // file before the first accept. The starter waits 300 ms and then reads it.
    std::ofstream(port_file) << address->port << "\n";
    // Room for the largest frame and its 4-byte length, allocated once, so that no allocation
    // falls into a timed message.
    std::string buffer(qiv::kMaxFrameBytes + 4, '\0');
    for (;;) {
        auto connection = qiv::platform::accept_connection(*socket);
        if (!connection) continue;
        std::size_t have = 0;
        std::size_t want = 4;
        while (have < want) {
            auto got = qiv::platform::receive_some(*connection, buffer.data() + have, buffer.size() - have);
            if (!got || *got == 0) break;
            have += *got;
            // The first four bytes are the length, most significant byte first. 00 00 01 2C gives
            // 256 + 44 = 300, so `want` goes from 4 to 304. The test on `want == 4` makes this
            // happen once; a read that brings length and text together is handled as well, since
            // `have` already counts the text.
            if (have >= 4 && want == 4) {
                const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
                want = 4 + (std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3]);
            }
        }
        (void)qiv::platform::send_all(*connection, std::string_view(&qiv::kAcknowledgement, 1));
        connection->close();
        // Starts after the length, so the text alone is printed, and goes on after partial writes,
        // which are normal when a large frame meets a pipe of limited size. The acknowledgement
        // and the close come before, so the sender does not wait for the printing.
        for (std::size_t at = 4; at < have;) {
            auto n = ::write(1, buffer.data() + at, have - at);
            if (n <= 0) return 1;
            at += static_cast<std::size_t>(n);
        }
    }
}

/// Helper mode: an outside client. `count` times, `gap_ms` apart: connect, write
/// one frame, close, and time until its line shows on descriptor 3 (the server's
/// stdout). Prints one latency in ms per line.
int run_client(int port, int count, int gap_ms) {
    std::string seen;
    for (int i = 0; i < count; ++i) {
        const std::string body = "out" + std::to_string(i) + ".";
        // The listener's event line holds the body between `>` and `<`, the bare server prints the
        // frame's text as it is. Both shapes are accepted below so that one client can time either
        // server.
        const std::string needle = ">" + body + "<";
        const std::string frame = qiv::encode_frame("", body);
        // The frame is encoded before the clock starts, so the figure covers connect, write, close
        // and the way back through the server's stdout. 0x7F000001 is 127.0.0.1.
        auto t0 = Clock::now();
        auto socket = qiv::platform::connect_with_timeout(Ipv4Address{0x7F000001, static_cast<std::uint16_t>(port)}, 2000);
        if (!socket || !qiv::platform::send_all(*socket, frame)) return 1;
        socket->close();
        for (;;) {
            if (seen.find(needle) != std::string::npos || seen.find(body + "\n") != std::string::npos) break;
            pollfd p{3, POLLIN, 0};
            // Ten seconds without output end the helper with 1. Latencies already printed still
            // reach the caller when main returns, so a failed round shows up as fewer values and
            // not as a wrong one.
            if (::poll(&p, 1, 10000) <= 0) return 1;
            char chunk[65536];
            auto n = ::read(3, chunk, sizeof chunk);
            if (n <= 0) return 1;
            seen.append(chunk, static_cast<std::size_t>(n));
        }
        // stdout is a pipe here and therefore fully buffered: the 50 short lines of a round go out
        // when the helper exits and cause no write between the timed messages.
        std::printf("%.4f\n", ms_between(t0, Clock::now()));
        seen.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    return 0;
}

/// Runs the outside client against a server whose stdout is `server_out`.
std::vector<double> outside_client(int port, int server_out, int count, int gap_ms) {
    // The output is read to its end before waitpid. The other way round, a helper with more output
    // than the pipe holds would block in its write while this side waits for it to exit.
    auto [pid, out] = start_helper({"--client", std::to_string(port), std::to_string(count), std::to_string(gap_ms)},
                                   server_out);
    std::istringstream lines(read_all(out));
    ::close(out);
    ::waitpid(pid, nullptr, 0);
    std::vector<double> values;
    for (double v; lines >> v;) values.push_back(v);
    return values;
}

/// A text of `size` bytes with 35% of its characters multi-byte and the escaped
/// characters in its ASCII part.
std::string mixed_text(std::size_t size) {
    static const char* const kWide[] = {"\xC3\xA4", "\xCE\xBB", "\xE2\x82\xAC", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
    const std::string ascii = "the quick <brown> fox & \"jumps\" over 'lazy' dogs\n";
    std::string text;
    text.reserve(size + 4);
    // A fixed start value and a linear congruential step give the same text on each run and
    // machine, so figures can be compared. Unsigned overflow wraps, as the step needs.
    std::uint32_t state = 7;
    // Stops while four bytes, the longest character in the table, still fit, so no character is
    // cut and the size is not exceeded. Up to three bytes may then be missing and are filled with
    // 'x'. A size below 4 gives only 'x'.
    for (std::size_t i = 0; text.size() + 4 <= size; ++i) {
        state = state * 1103515245 + 12345;
        // The 35% are characters, not bytes. The table's entries are 2, 2, 3, 3 and 4 bytes long,
        // 2.8 on average, so about 0.98 of every 1.63 bytes, some 60%, belong to multi-byte
        // characters.
        if ((state >> 16) % 100 < 35) {
            text += kWide[(state >> 8) % 5];
        } else {
            text += ascii[i % ascii.size()];
        }
    }
    while (text.size() < size) text += 'x';
    return text;
}

/// Times `run` `times` times; the median in ms.
template <class Run>
double median_ms(int times, Run&& run) {
    // With five runs the result is the third smallest, so one slow first run with a cold cache
    // does not move it.
    std::vector<double> values;
    for (int i = 0; i < times; ++i) {
        auto t0 = Clock::now();
        run();
        values.push_back(ms_between(t0, Clock::now()));
    }
    return percentile(values, 0.5);
}

/// A spool in the layout the listener keeps: `history` delivered rows of about
/// 340 bytes and one pending row, made the way an earlier release left it; the
/// first writing open then adds what the current one keeps (its indexes).
void make_history_spool(const fs::path& perch, int history) {
    fs::create_directories(perch);
    sqlite3* db = nullptr;
    sqlite3_open((perch / "spool.db").c_str(), &db);
    // One INSERT over a recursive count writes all the history in a single transaction; a million
    // separate commits would take far longer. Each body is 320 times 'x' plus the numbered tail,
    // 330 to 336 bytes. The last row leaves `delivered` at its default 0 and is the pending one.
    // The closing checkpoint moves the log into the database file and empties it, so the timed
    // commands do not start with a huge log.
    std::string sql =
        "PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS messages (\n"
        "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n            from_id TEXT NOT NULL,\n"
        "            body TEXT NOT NULL,\n            created_at INTEGER NOT NULL,\n"
        "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n            delivered INTEGER NOT NULL DEFAULT 0,\n"
        "            deferred INTEGER NOT NULL DEFAULT 0\n        );"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(history) +
        ") INSERT INTO messages (from_id, body, created_at, delivered) "
        "SELECT 'peer', printf('%.320c message %d', 'x', i), 1700000000, 1 FROM n;"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('peer', 'the one pending', 1700000001);"
        "PRAGMA wal_checkpoint(TRUNCATE);";
    // A spool that could not be filled would give figures for the wrong history, so the run ends
    // here instead.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    // Beyond checking that the spool can be read, this call makes the first open by the current
    // code, so that the one-time work on the old layout falls outside the timed runs.
    if (!qiv::count_pending(perch)) std::abort();
    // Hundreds of megabytes just written: let them reach the disk first, or the
    // timed runs' syncs wait for them.
    ::sync();
}

/// Runs `qiv ARGS...` with its output discarded and waits for it.
void run_qiv(const fs::path& exe, const std::vector<std::string>& args) {
    // The caller times this whole function, so fork, program start and exit are part of the
    // figure. The child finds its perch through the YRN_HOME that main has put into this process's
    // environment.
    int pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>("qiv")};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
}

// ------------------------------------------------------------- the table

struct Row {
    std::string figure;
    std::string qiv;
    std::string bare;
    std::string ratio;
    std::string goal;
};

std::string fixed(double value, int digits = 2) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

/// Prints the table (and writes it to `out_file`); the program's exit code.
int print_table(const std::vector<Row>& rows, Clock::time_point started, const std::optional<fs::path>& out_file) {
    // The goals are printed beside the figures and not checked: the result is 0 even when one is
    // missed. The time taken goes to stdout only, so the file written for `--out` holds nothing
    // but the table.
    std::ostringstream table;
    table << "| figure | qiv | bare baseline | ratio | goal |\n|---|---|---|---|---|\n";
    for (const auto& row : rows) {
        table << "| " << row.figure << " | " << row.qiv << " | " << row.bare << " | " << row.ratio << " | "
              << row.goal << " |\n";
    }
    std::printf("%s", table.str().c_str());
    std::printf("(took %.0f s)\n", std::chrono::duration<double>(Clock::now() - started).count());
    if (out_file) {
        std::ofstream out(*out_file);
        out << table.str();
    }
    return 0;
}

// ------------------------------------------------------------- across machines

std::optional<fs::path> nats_server_path() {
    // Looks in these four directories in this order and not along PATH. Without a result the
    // caller writes a "not measured" row.
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"}) {
        if (fs::exists(fs::path(dir) / "nats-server")) return fs::path(dir) / "nats-server";
    }
    return std::nullopt;
}

/// A child with the environment given, its output discarded; killed by pid.
class Process {
public:
    Process(const fs::path& exe, std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env) {
        // `env` is laid over the inherited environment, and the working directory is inherited as
        // well. execv does no PATH search, so `exe` must be a usable path.
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::unsetenv("YRN_TRACE");
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
    }
    Process(const Process&) = delete;
    // Returns after the process has been reaped. cross_machine_rows depends on this: after
    // relay1.reset() no relay is left that could drain the outbox while it is being filled.
    ~Process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    int pid_ = -1;
};

bool relay_connected(const Home& home) {
    auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
        std::ifstream in(home.root / "yrn" / "relay" / "status.json");
        std::stringstream text;
        text << in.rdbuf();
        // The quotation marks are part of the search, so a status of "disconnected" does not
        // match. A file that is missing or only half written gives no match either and is read
        // again 20 ms later.
        if (text.str().find("\"connected\"") != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void cross_machine_rows(const fs::path& exe, const fs::path& server_exe, double local_p50, double local_p99,
                        double local_rate, std::vector<Row>& rows) {
    // Both homes are declared before the server, the relays and the listener, so those are killed
    // before the directories disappear.
    Home box1("x1"), box2("x2");
    // Thousands of messages from one sender to one perch: the pair's budget (its
    // own row) would hold all but the first of them at the receiving machine.
    fs::create_directories(box2.qivery());
    // Written before the relay and the listener of this machine start, so they find it from their
    // first message on.
    std::ofstream(box2.qivery() / "settings.json") << R"({"pair_budget": {"messages": 0}})";
    std::uint16_t port = 0;
    {
        // Binding a loopback socket makes the system pick a free port. The inner block closes the
        // socket again so that nats-server can listen on that number.
        auto socket = qiv::platform::tcp_listen_loopback();
        port = qiv::platform::local_address(*socket)->port;
    }
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    {
        // The inner block closes the stream, so the configuration is complete on disk before the
        // server starts and reads it.
        std::ofstream conf(box1.root / "nats.conf");
        conf << "listen: 127.0.0.1:" << port << "\njetstream { store_dir: \"" << (box1.root / "js").string() << "\" }\n";
    }
    Process server(server_exe, {"-c", (box1.root / "nats.conf").string()}, {});
    auto env_of = [](const Home& home, const char* machine) {
        return std::vector<std::pair<std::string, std::string>>{
            {"YRN_HOME", (home.root / "yrn").string()}, {"HOME", (home.root / "user").string()}, {"YRN_MACHINE", machine}};
    };
    // Waits up to 10 s until the port accepts a connection, so the relays do not start against a
    // server that is not there yet. If it runs out, relay_connected reports the failure further
    // down.
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        if (qiv::platform::connect_with_timeout(Ipv4Address{0x7F000001, port}, 200)) break;
    }
    // In an optional, because this relay is stopped and started again for the last figure, while
    // the other one runs to the end.
    std::optional<Process> relay1(std::in_place, exe, std::vector<std::string>{"relay", "--server", url},
                                  env_of(box1, "x1"));
    Process relay2(exe, {"relay", "--server", url}, env_of(box2, "x2"));
    Listener lead(exe, box2.root, "lead");
    if (!wait_idle(box2, "lead") || !relay_connected(box1) || !relay_connected(box2)) {
        rows.push_back({"cross-machine send → event line", "not measured: relays did not connect", "-", "-", "-"});
        return;
    }
    // Sends are made in this process, as `qiv send` makes them, into box1's outbox.
    ::setenv("YRN_HOME", (box1.root / "yrn").c_str(), 1);
    std::vector<double> cross_ms;
    // The first 20 messages are warm-up and not counted, which leaves up to 200 samples; p99 is
    // then index 197, the third largest. A message that does not show within 20 s adds no sample.
    for (int i = 0; i < 220; ++i) {
        std::string body = "x" + std::to_string(i) + ".";
        auto t0 = Clock::now();
        qiv::deliver_message("x2:lead", "bench", body);
        auto seen = lead.wait_line(">" + body + "<", 20s);
        if (seen && i >= 20) cross_ms.push_back(ms_between(t0, *seen));
    }
    double c50 = percentile(cross_ms, 0.5), c99 = percentile(cross_ms, 0.99);
    rows.push_back({"cross-machine send → event line, p50 (ms)", fixed(c50, 3), fixed(local_p50, 3) + " (local direct)",
                    fixed(c50 / local_p50), "-"});
    rows.push_back({"cross-machine send → event line, p99 (ms)", fixed(c99, 3), fixed(local_p99, 3) + " (local direct)",
                    fixed(c99 / local_p99), "-"});
    // Clears what the latency loop left. The bodies of the two bursts start with different
    // letters, so a late `>b` line cannot be counted among the `>c` lines.
    lead.forget_output();
    constexpr int kBurst = 1000;
    auto t0 = Clock::now();
    for (int i = 0; i < kBurst; ++i) qiv::deliver_message("x2:lead", "bench", "b" + std::to_string(i) + ".");
    bool all = lead.wait_count(">b", kBurst, 300s);
    // The clock runs from the first write into the outbox to the last line seen, so the sender's
    // own work is included. 1000 messages in 4 s give 250 per second.
    double rate = kBurst / std::chrono::duration<double>(Clock::now() - t0).count();
    rows.push_back({"messages/s through the relays (" + std::to_string(kBurst) + " queued)", all ? fixed(rate, 0) : "LOST",
                    fixed(local_rate, 0) + " (local, 1 sender)", fixed(rate / local_rate), "-"});

    // The relays alone, without the sender's writes into the outbox: the outbox
    // filled while the sending relay is down, which then starts and drains it.
    relay1.reset();
    lead.forget_output();
    for (int i = 0; i < kBurst; ++i) qiv::deliver_message("x2:lead", "bench", "c" + std::to_string(i) + ".");
    // Restarted after the outbox has been filled, so the writes are left out; the start and the
    // connection of the sending relay are included.
    t0 = Clock::now();
    relay1.emplace(exe, std::vector<std::string>{"relay", "--server", url}, env_of(box1, "x1"));
    all = lead.wait_count(">c", kBurst, 300s);
    rate = kBurst / std::chrono::duration<double>(Clock::now() - t0).count();
    rows.push_back({"messages/s through the relays (" + std::to_string(kBurst) + " waiting in the outbox)",
                    all ? fixed(rate, 0) : "LOST", fixed(local_rate, 0) + " (local, 1 sender)",
                    fixed(rate / local_rate), "-"});
}

}  // namespace

int main(int argc, char** argv) {
    // The helper modes come first: start_helper runs this same program, and such a child must not
    // set up a home or a bare server of its own.
    if (argc == 3 && std::string(argv[1]) == "--bare-server") return run_bare_server(argv[2]);
    if (argc == 5 && std::string(argv[1]) == "--client") {
        return run_client(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: engine_bench <qiv> [--micro-json FILE] [--idle-window-secs N] [--out FILE] [--only SECTION]\n"
                     "sections: latency big history pulses fallback idle relay\n");
        return 2;
    }
    // Made absolute here because the listener's child changes directory before its exec, where a
    // relative path would no longer lead to the program.
    const fs::path exe = fs::absolute(argv[1]);
    std::optional<fs::path> micro_json;
    std::optional<fs::path> out_file;
    int idle_window = 30;
    std::string only;  // one section, for profiling or re-measuring one row
    // Options come in pairs of name and value. A last argument without a partner is not looked at,
    // and a name that matches none of these is passed over.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--micro-json") micro_json = argv[i + 1];
        if (option == "--idle-window-secs") idle_window = std::atoi(argv[i + 1]);
        if (option == "--out") out_file = argv[i + 1];
        if (option == "--only") only = argv[i + 1];
    }
    // Without `--only`, all sections run. A name has to equal the string given at the section's
    // block exactly.
    auto section = [&](std::string_view name) { return only.empty() || only == name; };
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, a write to a peer that has already closed fails with an error and does
    // not end the whole run.
    std::vector<Row> rows;
    auto started = Clock::now();

    // The two variables set below point this process at the same home as the listeners. Calls such
    // as send_message, schedule_pulse and run_qiv therefore reach the perches that were started
    // under it.
    Home home("e2e");
    ::setenv("YRN_HOME", (home.root / "yrn").c_str(), 1);
    ::setenv("HOME", (home.root / "user").c_str(), 1);
    BareServer bare;
    // Filled by the latency section, which has to stay ahead of the relay section, where they are
    // the divisors.
    double local_p50 = 0, local_p99 = 0, local_rate = 0;  // beside the cross-machine figures

    // send -> event line, idle agent
    if (section("latency")) {
        // Lives until the end of this block, so the listener is gone before the following sections
        // measure.
        Listener listener(exe, home.root, "lat");
        if (!wait_idle(home, "lat")) {
            std::fprintf(stderr, "listener did not start\n");
            return 1;
        }
        auto address = address_of(home, "lat");
        // Past the spool's settle time after start-up, as for an agent that has run a while.
        std::this_thread::sleep_for(3s);
        std::vector<double> qiv_ms, bare_ms;
        // The two servers take turns message by message, and the first 20 rounds are warm-up,
        // which leaves 280 samples. Each pipe is read after send_frame has returned, so both
        // figures include the wait for the acknowledgement.
        for (int i = 0; i < 300; ++i) {
            std::string body = "lat" + std::to_string(i) + ".";
            auto t0 = Clock::now();
            send_frame(address, body);
            auto seen = listener.wait_line(">" + body + "<", 10s);
            if (seen && i >= 20) qiv_ms.push_back(ms_between(t0, *seen));
            t0 = Clock::now();
            send_frame(bare.address(), body, OwnerCheck::none);
            auto bare_seen = bare.wait_line();
            if (i >= 20) bare_ms.push_back(ms_between(t0, bare_seen));
        }
        // What the crowded row below compares with: this program's own sender,
        // back to back, waiting for each acknowledgement.
        double q50 = percentile(qiv_ms, 0.5);
        local_p50 = q50;
        local_p99 = percentile(qiv_ms, 0.99);

        // As a client sees it: a separate process connects, writes one frame,
        // closes, and times until the line shows on the server's stdout pipe,
        // messages 5 ms apart (the machine idles between them, as it does between
        // real messages). The bare server, also a process of its own, accepts,
        // reads and prints. Rounds alternate so that both meet the same machine.
        {
            auto [bare_pid, bare_out] = start_helper({"--bare-server", (home.root / "bare.port").string()});
            // Time for the helper to start and write its port file, which is read once and not
            // polled.
            std::this_thread::sleep_for(300ms);
            int bare_port = 0;
            std::ifstream(home.root / "bare.port") >> bare_port;
            const int qiv_port = address.port;
            std::vector<double> outside_qiv, outside_bare;
            for (int round = 0; round < 4; ++round) {
                // The listener's pipe is emptied before a round, because the client searches the
                // same pipe and the bodies out0. to out49. repeat in each round. A leftover line
                // from the round before would otherwise match at once and give far too short a
                // time.
                listener.forget_output();
                for (double v : outside_client(qiv_port, listener.out_fd(), 50, 5)) outside_qiv.push_back(v);
                listener.forget_output();
                for (double v : outside_client(bare_port, bare_out, 50, 5)) outside_bare.push_back(v);
            }
            ::kill(bare_pid, SIGKILL);
            ::waitpid(bare_pid, nullptr, 0);
            ::close(bare_out);
            double o50 = percentile(outside_qiv, 0.5), o90 = percentile(outside_qiv, 0.9);
            double ob50 = percentile(outside_bare, 0.5), ob90 = percentile(outside_bare, 0.9);
            rows.push_back({"send → event line, outside client, p50 (ms, " + std::to_string(outside_qiv.size()) +
                                " messages 5 ms apart)",
                            fixed(o50, 3), fixed(ob50, 3), fixed(o50 / ob50), "≤ 2×"});
            rows.push_back({"send → event line, outside client, p90 (ms)", fixed(o90, 3), fixed(ob90, 3),
                            fixed(o90 / ob90), "< 1 ms"});
        }

        // messages per second, 1 and 4 senders
        for (int senders : {1, 4}) {
            // 1000 messages in both cases: 1 * 1000 or 4 * 250, so the two rates rest on the same
            // amount of work.
            const int per_sender = 1000 / senders;
            auto run = [&](const Ipv4Address& target, OwnerCheck check, auto&& wait_all) {
                auto t0 = Clock::now();
                std::vector<std::thread> threads;
                for (int s = 0; s < senders; ++s) {
                    threads.emplace_back([&, s] {
                        for (int i = 0; i < per_sender; ++i) {
                            send_frame(target, "r" + std::to_string(s) + "-" + std::to_string(i) + ".", check);
                        }
                    });
                }
                for (auto& thread : threads) thread.join();
                // The clock stops after the last line has been read and not when the last sender
                // is done, so messages still on their way inside the server count against the
                // rate. The bare server's lines lie in its pipe until then, so the total has to
                // stay small enough to fit there.
                wait_all();
                return senders * per_sender / std::chrono::duration<double>(Clock::now() - t0).count();
            };
            listener.forget_output();
            double qiv_rate = run(address, OwnerCheck::listener, [&] {
                listener.wait_count(">r", static_cast<std::size_t>(senders * per_sender), 120s);
            });
            double bare_rate = run(bare.address(), OwnerCheck::none, [&] {
                for (int i = 0; i < senders * per_sender; ++i) bare.wait_line();
            });
            listener.forget_output();
            // One sender is the case the relay figures are set against, as they also have one
            // sender.
            if (senders == 1) local_rate = qiv_rate;
            rows.push_back({"messages/s, " + std::to_string(senders) + " sender" + (senders > 1 ? "s" : ""),
                            fixed(qiv_rate, 0), fixed(bare_rate, 0), fixed(qiv_rate / bare_rate),
                            senders == 1 ? "≥ 0.5×" : "≥ 1 sender's total"});
        }

        // a good message with 200 silent connections open
        std::vector<Socket> silent;
        // The sockets are connected and then say nothing. The vector keeps them open to the end of
        // the section, so they are also there during the test of the pausing sender below.
        for (int i = 0; i < 200; ++i) {
            if (auto socket = qiv::platform::connect_with_timeout(address, 2000)) silent.push_back(std::move(*socket));
        }
        std::this_thread::sleep_for(200ms);
        std::vector<double> crowded;
        for (int i = 0; i < 50; ++i) {
            std::string body = "crowd" + std::to_string(i) + ".";
            auto t0 = Clock::now();
            send_frame(address, body);
            if (auto seen = listener.wait_line(">" + body + "<", 10s)) crowded.push_back(ms_between(t0, *seen));
        }
        double c50 = percentile(crowded, 0.5);
        rows.push_back({"send → event with 200 silent peers, p50 (ms, this program's sender)", fixed(c50, 3),
                        fixed(q50, 3) + " (no peers)",
                        "+" + fixed(c50 - q50, 3) + " ms", "< +100 ms"});

        // a sender that pauses 5 s before its write
        {
            auto t0 = Clock::now();
            auto socket = qiv::platform::connect_with_timeout(address, 2000);
            std::this_thread::sleep_for(5s);
            // The steps depend on each other: the frame is written 5 s after the connect, the
            // sending side is closed, and then the listener has 5 s to answer. The row says
            // "printed" only if this worked and the line also appeared.
            bool taken = socket && qiv::platform::send_all(*socket, qiv::encode_frame("bench", "paused.")) &&
                         qiv::platform::shutdown_send(*socket) &&
                         qiv::platform::wait_readable(*socket, 5000) == qiv::platform::WaitResult::ready;
            auto seen = listener.wait_line(">paused.<", 10s);
            rows.push_back({"sender pausing 5 s before its write", seen && taken ? "printed" : "LOST",
                            "-", "-", "printed"});
            (void)t0;
        }
    }

    // across machines: two homes with their own machine names, a relay each, and a
    // loopback nats-server with JetStream
    if (section("relay")) {
        if (auto server_exe = nats_server_path()) {
            // The call leaves YRN_HOME pointing at its own first home, which is deleted when it
            // returns. It is set back right after, since the later sections work in `home`.
            cross_machine_rows(exe, *server_exe, local_p50, local_p99, local_rate, rows);
            ::setenv("YRN_HOME", (home.root / "yrn").c_str(), 1);
        } else {
            rows.push_back({"cross-machine send → event line", "not measured: nats-server missing", "-", "-", "-"});
        }
    }

    // a 16 MiB body: send_message to an idle listener until its last part line is
    // read from its stdout, beside a bare server moving the same frame through a
    // loopback socket and a pipe; and what the listener's memory peaked at
    if (section("big")) {
        // The reply header travels in the frame's text together with the body. Its 20 bytes are
        // taken off, so that header and body together come to exactly kMaxFrameBytes: 16,777,216 -
        // 20 = 16,777,196 for 16 MiB.
        const std::string body = mixed_text(qiv::kMaxFrameBytes - std::string("__REPLY_TO__:bench\n\n").size());
        std::string lines;
        // Renders the event in this process to learn how many bytes the listener will print. Id,
        // sender and body must be the same as in the sends below, or wait_bytes would stop early
        // or run into its timeout.
        qiv::append_event_lines(lines, "big", "bench", body, false);
        const std::size_t out_bytes = lines.size();
        lines = std::string();
        Listener listener(exe, home.root, "big");
        wait_idle(home, "big");
        std::this_thread::sleep_for(1s);
        // Read before the first large message, because the peak does not go down again.
        const long idle_kib = peak_rss_kib(listener.pid());
        auto [bare_pid, bare_out] = start_helper({"--bare-server", (home.root / "big.port").string()});
        std::this_thread::sleep_for(300ms);
        int bare_port = 0;
        std::ifstream(home.root / "big.port") >> bare_port;
        const std::string frame = qiv::encode_frame("bench", body);
        // Rounds alternate, so that both meet the same machine; the median of 7 of
        // each, since on a shared machine one round can wait long for a core.
        std::vector<double> qiv_ms, bare_ms;
        for (int i = 0; i < 7; ++i) {
            listener.forget_output();
            auto t0 = Clock::now();
            // Sent from a second thread because the listener prints far more than a pipe holds.
            // This thread has to empty the pipe meanwhile, or the listener could block in its
            // write while the sender still waits for it.
            std::thread sender([&] { (void)qiv::send_message("big", "bench", body); });
            auto seen = listener.wait_bytes(out_bytes, 60s);
            sender.join();
            if (seen) qiv_ms.push_back(ms_between(t0, *seen));

            t0 = Clock::now();
            std::thread bare_sender([&] {
                auto socket = qiv::platform::connect_with_timeout(Ipv4Address{0x7F000001, static_cast<std::uint16_t>(bare_port)}, 2000);
                if (socket) (void)qiv::platform::send_all(*socket, frame);
            });
            std::size_t have = 0;
            std::vector<char> chunk(1 << 20);
            // The bare server does not print the 4-byte length, so that much less than the frame
            // arrives.
            while (have < frame.size() - 4) {
                auto n = ::read(bare_out, chunk.data(), chunk.size());
                if (n <= 0) break;
                have += static_cast<std::size_t>(n);
            }
            bare_sender.join();
            bare_ms.push_back(ms_between(t0, Clock::now()));
        }
        const long peak_kib = peak_rss_kib(listener.pid());
        ::kill(bare_pid, SIGKILL);
        ::waitpid(bare_pid, nullptr, 0);
        ::close(bare_out);
        double q = percentile(qiv_ms, 0.5), b = percentile(bare_ms, 0.5);
        rows.push_back({"16 MiB body (35% multi-byte): send_message → last part line, p50 of 7 (ms)", fixed(q, 1),
                        fixed(b, 1), fixed(q / b), "≤ 3×"});
        // The body's size is the baseline for the memory figure: a peak of 40 MiB for a 16 MiB
        // body gives a ratio of 2.5.
        const double body_mib = static_cast<double>(body.size()) / (1 << 20);
        rows.push_back({"peak RSS, listener taking a 16 MiB message (MiB; idle " + fixed(idle_kib / 1024.0, 1) + ")",
                        fixed(peak_kib / 1024.0, 1), fixed(body_mib, 1) + " (the body)",
                        fixed(peak_kib / 1024.0 / body_mib), "≤ 3×"});
    }

    // peek, status and an idle drain with 1 pending message behind 10 and behind
    // 1,000,000 delivered ones (about 350 MB of history)
    if (section("history")) {
        std::map<int, std::vector<double>> figures;  // history -> peek, status, drain
        for (int history : {10, 1000000}) {
            const std::string id = "hist" + std::to_string(history);
            const fs::path perch = home.perch(id);
            make_history_spool(perch, history);
            // peek and status run while the one pending row is still there; the drain further down
            // takes it away, so this order has to stay.
            double peek = median_ms(5, [&] { run_qiv(exe, {"peek", id}); });
            double status = median_ms(5, [&] { run_qiv(exe, {"status", id}); });
            std::vector<double> drains;
            (void)qiv::drain_messages(perch);  // the pending row peek and status showed
            for (int i = 0; i < 5; ++i) {
                (void)qiv::enqueue_message(perch, "peer", "one more");
                // The new row is put in before the clock starts, so the figure is the drain alone.
                // Each round must find exactly that one row; anything else is reported on stderr.
                auto t0 = Clock::now();
                auto drained = qiv::drain_messages(perch);
                drains.push_back(ms_between(t0, Clock::now()));
                if (!drained || drained->size() != 1) std::fprintf(stderr, "the idle drain did not find its row\n");
            }
            figures[history] = {peek, status, percentile(drains, 0.5)};
            std::error_code ignored;
            // Removes the spool, which is hundreds of megabytes in the large case, before the next
            // section writes to the same disk.
            fs::remove_all(perch, ignored);
        }
        const char* names[] = {"qiv peek", "qiv status ID", "idle drain (open, purge, select, mark)"};
        // `i` picks both the name and the figure, so `names` must keep the order in which
        // `figures` was filled: peek, status, drain.
        for (int i = 0; i < 3; ++i) {
            double big = figures[1000000][i], small = figures[10][i];
            rows.push_back({std::string(names[i]) + ", 1 pending behind 1,000,000 delivered (ms)", fixed(big, 2),
                            fixed(small, 2) + " (behind 10)", fixed(big / small), "≤ 2×"});
        }
    }

    // send → event line as `qiv send` sends (deliver_message in this process), the
    // pair budget on and off in alternating rounds, the sender's 100,000 earlier
    // messages to this perch in its spool, all older than the window
    if (section("budget")) {
        Listener listener(exe, home.root, "bud");
        if (!wait_idle(home, "bud")) {
            rows.push_back({"send → event line, pair budget on", "not measured: listener did not start", "-", "-", "-"});
        } else {
            {
                // The inner block closes this connection before the timed sends. The rows are
                // marked delivered, so the listener does not print them, and their times run from
                // 1700000001 to 1700100000, far outside a window of 10 minutes.
                auto db = qiv::open_spool(home.perch("bud"));
                const char* history =
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                    "INSERT INTO messages (from_id, body, created_at, delivered) "
                    "SELECT 'lead', printf('earlier %d', i), 1700000000 + i, 1 FROM n;"
                    "PRAGMA wal_checkpoint(TRUNCATE);";
                if (!db || sqlite3_exec(db->get(), history, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
            }
            std::this_thread::sleep_for(3s);
            const fs::path settings = home.qivery() / "settings.json";
            std::vector<double> on_ms, off_ms;
            // Runs on over all rounds, so no body appears twice and an old line cannot be taken
            // for a new one.
            int sent = 0;
            for (int round = 0; round < 10; ++round) {
                // Off and on follow each other within each round, so a slow spell of the machine
                // touches both. The file is rewritten before each half and is closed at the end of
                // that statement, before the first send.
                for (bool on : {false, true}) {
                    // A budget no sender here reaches: every message is counted, none held.
                    std::ofstream(settings) << (on ? R"({"pair_budget": {"messages": 1000000, "minutes": 10}})"
                                                   : R"({"pair_budget": {"messages": 0}})");
                    for (int i = 0; i < 30; ++i) {
                        const std::string body = "bud" + std::to_string(sent++) + ".";
                        auto t0 = Clock::now();
                        auto outcome = qiv::deliver_message("bud", "lead", body);
                        auto seen = listener.wait_line(">" + body + "<", 10s);
                        if (outcome.reason != qiv::SendReason::shown) std::fprintf(stderr, "budget: not shown at once\n");
                        // The first three sends after each change of the settings are left out; 10
                        // rounds of 27 leave up to 270 samples for each case.
                        if (seen && i >= 3) (on ? on_ms : off_ms).push_back(ms_between(t0, *seen));
                    }
                }
            }
            std::error_code ignored;
            // The later sections use the same home and should run with the default settings again.
            fs::remove(settings, ignored);
            const double on50 = percentile(on_ms, 0.5), off50 = percentile(off_ms, 0.5);
            rows.push_back({"send → event line as qiv send sends, pair budget on, p50 (ms; off beside it, " +
                                std::to_string(on_ms.size()) + " each, behind 100,000 earlier)",
                            fixed(on50, 3), fixed(off50, 3) + " (off)", fixed(on50 / off50), "≤ 1.1×"});
        }
    }

    // fire latency after the epoch second
    if (section("pulses")) {
        Listener listener(exe, home.root, "fire");
        wait_idle(home, "fire");
        std::this_thread::sleep_for(3s);
        // Two seconds ahead, so that all 40 pulses can be stored before the first is due. Pulse s
        // is due at `first + s`, one per second.
        const std::int64_t first = qiv::wall_clock_secs() + 2;
        constexpr int kSeconds = 40, kPerSecond = 1;
        for (int s = 0; s < kSeconds; ++s) {
            for (int k = 0; k < kPerSecond; ++k) {
                (void)qiv::schedule_pulse("fire", first + s, "p" + std::to_string(s) + "-" + std::to_string(k) + ".");
            }
        }
        std::vector<double> late_ms;
        for (int s = 0; s < kSeconds; ++s) {
            for (int k = 0; k < kPerSecond; ++k) {
                // Waited for in the order they are due, as wait_line throws away the lines before
                // a match.
                auto seen = listener.wait_line(">p" + std::to_string(s) + "-" + std::to_string(k) + ".<", 60s);
                if (!seen) continue;
                // Turns the steady-clock instant of the read into wall-clock time, which is what
                // the pulse's second is given in. If the line was read 0.4 ms ago, 0.4 ms are
                // taken off the present wall time. Using the present time as it is would add the
                // delay since the read.
                auto wall_seen = std::chrono::system_clock::now() - (Clock::now() - *seen);
                auto second = std::chrono::system_clock::time_point(std::chrono::seconds(first + s));
                late_ms.push_back(std::chrono::duration<double, std::milli>(wall_seen - second).count());
            }
        }
        rows.push_back({"pulse fire after its second, p50 (ms, " + std::to_string(late_ms.size()) + " pulses)",
                        fixed(percentile(late_ms, 0.5), 1), "-", "-", "-"});
        rows.push_back({"pulse fire after its second, p99 (ms)", fixed(percentile(late_ms, 0.99), 1), "-", "-",
                        "< 20 ms"});
    }

    // the sender's spool fallback vs bare SQLite
    if (section("fallback")) {
        std::vector<double> fallback, bare_sqlite, bare_floor;
        const fs::path bare_db = home.root / "bare.db";
        const fs::path registry_db = home.qivery() / ".registry";
        {
            // Creates the baseline's table once, outside the timed loop, with the same columns as
            // the spool's.
            sqlite3* db = nullptr;
            sqlite3_open(bare_db.c_str(), &db);
            sqlite3_exec(db,
                         "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS messages "
                         "(id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
                         "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT "
                         "NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)",
                         nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
        for (int i = 0; i < 220; ++i) {
            auto t0 = Clock::now();
            // No listener with this id is started, so the message ends up in the spool, which is
            // the path to be timed.
            qiv::send_message("nobody", "bench", "fallback");
            auto t1 = Clock::now();
            sqlite3* db = nullptr;
            // Opened, set up and closed anew in each round, as a sender that is started for one
            // message would do it. The insert is its own transaction, so the commit is part of the
            // time.
            sqlite3_open_v2(bare_db.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
            sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
            sqlite3_stmt* insert = nullptr;
            sqlite3_prepare_v2(db,
                               "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, "
                               "?2, ?3, ?4, 0)",
                               -1, &insert, nullptr);
            sqlite3_bind_text(insert, 1, "bench", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, "fallback", -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 3, qiv::wall_clock_secs());
            sqlite3_bind_int64(insert, 4, 0);
            sqlite3_step(insert);
            sqlite3_finalize(insert);
            sqlite3_close(db);
            auto t2 = Clock::now();
            // What a sender must do before it may spool: ask the registry whether
            // a listener is there. A bare read of it, the same way.
            sqlite3* registry = nullptr;
            sqlite3_open_v2(registry_db.c_str(), &registry, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            sqlite3_exec(registry, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
            sqlite3_exec(registry, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
            sqlite3_stmt* lookup = nullptr;
            sqlite3_prepare_v2(registry, "SELECT address FROM agents WHERE id = ?1", -1, &lookup, nullptr);
            sqlite3_bind_text(lookup, 1, "nobody", -1, SQLITE_STATIC);
            // No row is expected and the result is not used; the cost of the look-up is what
            // counts.
            sqlite3_step(lookup);
            sqlite3_finalize(lookup);
            sqlite3_close(registry);
            auto t3 = Clock::now();
            if (i >= 20) {
                fallback.push_back(ms_between(t0, t1));
                bare_sqlite.push_back(ms_between(t1, t2));
                // Measured from t1 and not from t2, so this baseline is the bare insert plus the
                // registry read. The first 20 rounds are warm-up here too, leaving 200 samples.
                bare_floor.push_back(ms_between(t1, t3));
            }
        }
        double f50 = percentile(fallback, 0.5), b50 = percentile(bare_sqlite, 0.5);
        double floor50 = percentile(bare_floor, 0.5);
        rows.push_back({"send_message spool fallback, p50 (ms)", fixed(f50, 3), fixed(b50, 3), fixed(f50 / b50),
                        "≤ 1.2×"});
        rows.push_back({"the same vs bare registry read + bare insert (ms)", fixed(f50, 3), fixed(floor50, 3),
                        fixed(f50 / floor50), "-"});
    }

    // idle CPU and memory
    if (section("idle")) {
        Listener one(exe, home.root, "idle");
        wait_idle(home, "idle");
        int bare_pid = start_bare_idle_loop(home, "idle");
        std::this_thread::sleep_for(3s);  // past start-up and the stamps' settle time
        double listener0 = cpu_seconds(one.pid()), bare0 = cpu_seconds(bare_pid);
        std::this_thread::sleep_for(std::chrono::seconds(idle_window));
        // CPU seconds over the window as a share of one core: 0.015 s in 30 s is 0.05%. Both
        // processes are watched over the same window, so other load on the machine meets them
        // alike.
        double listener_cpu = (cpu_seconds(one.pid()) - listener0) / idle_window * 100;
        double bare_cpu = (cpu_seconds(bare_pid) - bare0) / idle_window * 100;
        ::kill(bare_pid, SIGKILL);
        ::waitpid(bare_pid, nullptr, 0);
        rows.push_back({"idle CPU, 1 listener (% of a core, " + std::to_string(idle_window) + " s)",
                        fixed(listener_cpu, 3), fixed(bare_cpu, 3), bare_cpu > 0 ? fixed(listener_cpu / bare_cpu) : "-",
                        "≤ 1.5×"});
        rows.push_back({"peak RSS, 1 idle listener (MiB)", fixed(peak_rss_kib(one.pid()) / 1024.0, 1), "-", "-",
                        "< 8 MiB"});
    }
    // A block of its own, so the single listener above is already gone and does not run beside the
    // fifty.
    if (section("idle")) {
        std::vector<std::unique_ptr<Listener>> many;
        // All fifty are started before the first is waited for, so their start-ups overlap. They
        // are held by pointer because a Listener cannot be copied or moved.
        for (int i = 0; i < 50; ++i) many.push_back(std::make_unique<Listener>(exe, home.root, "many" + std::to_string(i)));
        for (int i = 0; i < 50; ++i) wait_idle(home, "many" + std::to_string(i));
        std::this_thread::sleep_for(3s);
        double before = 0;
        for (auto& listener : many) before += cpu_seconds(listener->pid());
        std::this_thread::sleep_for(std::chrono::seconds(idle_window));
        double after = 0;
        for (auto& listener : many) after += cpu_seconds(listener->pid());
        rows.push_back({"idle CPU, 50 listeners in all (% of a core)", fixed((after - before) / idle_window * 100, 2),
                        "-", "-", "< 3%"});
    }

    if (micro_json) {
        std::ifstream in(*micro_json);
        // Parsing without exceptions: a missing or broken file gives a value that is not an
        // object, and the table is then printed without these rows.
        auto document = nlohmann::json::parse(in, nullptr, false);
        if (document.is_object()) {
            // Throughput rows in GB/s per CPU second (on a shared machine the wall
            // clock adds the waits for a core), beside a plain copy of the same text.
            std::map<std::string, double> gb_per_s;  // "size/kind" of BM_CopyBaseline
            auto per_cpu_second = [](const nlohmann::json& entry) {
                double cpu = entry.value("cpu_time", 0.0);
                std::string unit = entry.value("time_unit", "ns");
                if (unit == "us") cpu *= 1e3;
                if (unit == "ms") cpu *= 1e6;
                const std::string name = entry.value("name", "");
                // The size is the part of the name after the first slash: from
                // "BM_DecodeFrame/16777216/1" stod reads 16777216 and stops at the next slash.
                // With a CPU time of 8,388,608 ns that makes 2 GB/s.
                const double bytes = std::stod(name.substr(name.find('/') + 1));
                return cpu > 0 ? bytes / cpu : 0.0;  // bytes per ns = GB/s
            };
            // The copies are collected in a pass of their own, so the pass below finds them
            // wherever they stand in the file.
            for (const auto& entry : document["benchmarks"]) {
                const std::string name = entry.value("name", "");
                if (name.starts_with("BM_CopyBaseline/")) gb_per_s[name.substr(name.find('/') + 1)] = per_cpu_second(entry);
            }
            for (const auto& entry : document["benchmarks"]) {
                const std::string name = entry.value("name", "?");
                const bool render = name.starts_with("BM_RenderAndChunkEvent/");
                if (render || name.starts_with("BM_DecodeFrame/")) {
                    const std::string args = name.substr(name.find('/') + 1);
                    // Two sizes are told apart: arguments that start with 16777216 are labelled 16
                    // MiB and all others 64 KiB. A benchmark with a third size needs its own label
                    // here.
                    const bool big = args.starts_with("16777216");
                    const double qiv_rate = per_cpu_second(entry), copy_rate = gb_per_s[args];
                    // The ratio is the copy's rate divided by the measured one, so higher means
                    // slower here as in the timing rows: 10 GB/s for the copy and 2 GB/s for the
                    // decoder print as 5.00.
                    rows.push_back({std::string(render ? "render + cut into parts" : "frame decode (take in, check UTF-8)") +
                                        ", " + (big ? "16 MiB" : "64 KiB") +
                                        (args.ends_with("/1") ? ", 35% multi-byte" : ", ASCII") + " (GB/s per CPU second)",
                                    fixed(qiv_rate), fixed(copy_rate) + " (copy)",
                                    qiv_rate > 0 ? fixed(copy_rate / qiv_rate) : "-", render ? "≥ 1 GB/s" : "≥ 2 GB/s"});
                    continue;
                }
                if (name.starts_with("BM_CopyBaseline/")) continue;
                // The remaining benchmarks have no size to relate to, so their wall time per
                // iteration is listed, brought to nanoseconds first and then printed in
                // microseconds.
                double ns = entry.value("real_time", 0.0);
                std::string unit = entry.value("time_unit", "ns");
                if (unit == "us") ns *= 1e3;
                if (unit == "ms") ns *= 1e6;
                rows.push_back({name + " (µs)", fixed(ns / 1000.0, 3), "-", "-", "-"});
            }
        }
    }

    return print_table(rows, started, out_file);
}
