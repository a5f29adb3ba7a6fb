/*
 * Runs the built program as child processes inside a throwaway directory tree and collects what
 * they print. The start functions build a ChildSpec in child_spec() and pass it to launch(), which
 * keeps the child in children_; run() and run_as_other_user() then wait through wait_for_end().
 * SetUp() must have made the tree first, since the output files and the working directory lie in
 * it. run_concurrently() goes round the shared counter and the list of children so that several
 * threads can use it. The free functions below poll for conditions, move the idle marker and build
 * or pick out expected output lines.
 */
#include "qiv_fixture.h"

#include <sstream>
#include <stdexcept>
#include <thread>

#include "perch/home.h"
#include "platform/platform.h"

namespace qiv::testing {
namespace {

bool inherited(const std::string& name) {
    // The child must see only this test's home and switches (NO_COLOR in the
    // caller's environment would change the exact bytes of every status line).
    return !(name.starts_with("YRN_") || name.starts_with("QIV_") || name == "HOME" || name == "USERPROFILE" ||
             name == "LOCALAPPDATA" || name == "XDG_DATA_HOME" || name == "NO_COLOR");
}

}  // namespace

void QivCliTest::SetUp() {
    root_ = make_temp_dir("cli");
    fs::create_directories(user_dir());
    fs::create_directories(work_dir());
    fs::create_directories(root_ / "io");
    // Lets the test itself read the registry, spools and pulse files of its home.
    home_env_.emplace("YRN_HOME", home().string());
}

void QivCliTest::TearDown() {
    // The children go first, since a running one could still write into the tree or hold its files
    // open while it is being removed.
    children_.clear();
    home_env_.reset();
    remove_tree(root_);
}

std::vector<std::pair<std::string, std::string>> QivCliTest::child_env(const EnvChanges& changes) const {
    std::vector<std::pair<std::string, std::string>> env;
    for (auto& [name, value] : platform::env_list()) {
        if (inherited(name)) {
            env.emplace_back(name, value);
        }
    }
    env.emplace_back("YRN_HOME", home().string());
    env.emplace_back("HOME", user_dir().string());
    env.emplace_back("USERPROFILE", user_dir().string());
    for (const auto& [name, value] : changes) {
        // Erasing first keeps one entry per name, so a change replaces the defaults above, and the
        // later of two changes to the same name wins. With no value the name simply stays erased.
        // Changes are not filtered by inherited(), so a test can still hand NO_COLOR to a child.
        std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
        if (value) {
            env.emplace_back(name, *value);
        }
    }
    return env;
}

ChildProcess& QivCliTest::start(std::vector<std::string> args, const EnvChanges& env,
                                std::optional<std::string> stdin_text) {
    return start_program(QIV_EXE, std::move(args), env, std::move(stdin_text));
}

ChildProcess& QivCliTest::start_without_console(std::vector<std::string> args) {
    ChildSpec request = child_spec(QIV_EXE, std::move(args), {}, std::nullopt, false);
    request.console = false;
    return launch(request);
}

ChildProcess& QivCliTest::start_with_stdout_pipe(std::vector<std::string> args, const EnvChanges& env) {
    return start_program(QIV_EXE, std::move(args), env, std::nullopt, true);
}

ChildProcess& QivCliTest::start_program(const fs::path& exe, std::vector<std::string> args, const EnvChanges& env,
                                        std::optional<std::string> stdin_text, bool stdout_pipe) {
    return launch(child_spec(exe, std::move(args), env, std::move(stdin_text), stdout_pipe));
}

ChildSpec QivCliTest::child_spec(const fs::path& exe, std::vector<std::string> args, const EnvChanges& env,
                                 std::optional<std::string> stdin_text, bool stdout_pipe) {
    // One number names all the files of a child: the first gets 0.out, 0.err and, when it has
    // input, 0.in. The counter is a plain int, so children started this way must come from one
    // thread at a time.
    int n = started_++;
    fs::path io = root_ / "io";
    ChildSpec request;
    request.exe = exe;
    request.args = std::move(args);
    request.env = child_env(env);
    request.cwd = work_dir();
    request.stdout_file = io / (std::to_string(n) + ".out");
    request.stderr_file = io / (std::to_string(n) + ".err");
    request.stdout_pipe = stdout_pipe;
    // The input is written out in full before the launch, so the child finds all of it from the
    // start. Without a text, stdin_file stays unset.
    if (stdin_text) {
        request.stdin_file = io / (std::to_string(n) + ".in");
        spit(*request.stdin_file, *stdin_text);
    }
    return request;
}

ChildProcess& QivCliTest::launch(const ChildSpec& request) {
    auto child = ChildProcess::start(request);
    if (!child) {
        throw std::runtime_error(child.error());
    }
    // Callers hold on to the returned reference while they start more children. A deque leaves its
    // elements in place when it grows at the end; a vector would move them and leave those
    // references dangling.
    return children_.emplace_back(std::move(*child));
}

RunResult QivCliTest::wait_for_end(ChildProcess& child) {
    RunResult result;
    // The output is read after the wait, so that the text of a child that ended in time is
    // complete.
    result.exit_code = child.wait_exit(kEndTimeout);
    result.out = child.stdout_text();
    result.err = child.stderr_text();
    return result;
}

RunResult QivCliTest::run_concurrently(std::vector<std::string> args, const std::string& name) {
    fs::path io = root_ / "io";
    // Filled in by hand because child_spec() would change started_ and launch() would change
    // children_, neither of which is guarded against other threads. The caller's unique name takes
    // the place of the number.
    ChildSpec launch;
    launch.exe = QIV_EXE;
    launch.args = std::move(args);
    launch.env = child_env({});
    launch.cwd = work_dir();
    launch.stdout_file = io / (name + ".out");
    launch.stderr_file = io / (name + ".err");
    auto child = ChildProcess::start(launch);
    // A failed start comes back as a result without an exit code and with the reason in err, where
    // launch() would throw; an exception that escapes a std::thread's function ends the whole test
    // process.
    if (!child) return RunResult{std::nullopt, "", child.error()};
    RunResult result;
    result.exit_code = child->wait_exit(kEndTimeout);
    result.out = child->stdout_text();
    result.err = child->stderr_text();
    return result;
}

RunResult QivCliTest::run(std::vector<std::string> args, const EnvChanges& env,
                          std::optional<std::string> stdin_text) {
    return wait_for_end(start(std::move(args), env, std::move(stdin_text)));
}

RunResult QivCliTest::run_as_other_user(std::vector<std::string> args, const EnvChanges& env) {
    ChildSpec request = child_spec(QIV_EXE, std::move(args), env, std::nullopt, false);
    request.as_other_user = true;
    return wait_for_end(launch(request));
}

ChildProcess& QivCliTest::start_listener(const std::string& id, std::vector<std::string> extra,
                                         const EnvChanges& env) {
    std::vector<std::string> args{"poll", id, "listen", "--poll-interval-ms", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildProcess& child = start(std::move(args), env);
    fs::path marker = perch_dir(id) / ".idle-ready";
    // The wait also stops when the listener exits, so an early death fails at once instead of
    // using up kStartTimeout. The marker is then checked again to tell the two outcomes apart.
    bool idle = wait_until([&] { return fs::exists(marker) || !child.running(); }, kStartTimeout) &&
                fs::exists(marker);
    EXPECT_TRUE(idle) << "listener " << id << " never became idle; stderr:\n" << child.stderr_text();
    return child;
}

// The thread starts while the members are being initialised and uses id_ straight away, so id_
// must stay declared before thread_.
FlickeringIdleMarker::FlickeringIdleMarker(std::string id)
    : id_(std::move(id)), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
              clear_idle_ready(id_);
              std::this_thread::sleep_for(50ms);
              set_idle_ready(id_);
              std::this_thread::sleep_for(50ms);
          }
      }) {}

FlickeringIdleMarker::~FlickeringIdleMarker() {
    thread_.request_stop();
    // Joining before the final set means the loop cannot clear the marker after it. The loop looks
    // at the stop request once per round, so this can take about 100 ms.
    thread_.join();
    set_idle_ready(id_);
}

void mark_agent_busy(const fs::path& perch) {
    EXPECT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            // Removing a file that does not exist is no error for fs::remove, so a marker that is
            // already gone counts as success on the first try.
            fs::remove(perch / ".idle-ready", ec);
            return !ec;
        },
        5s));
}

fs::path beside_test_executable(std::string_view file_name) {
    auto self = platform::current_exe_path();
    if (!self) throw std::runtime_error("cannot tell where the test executable lies");
    return self->parent_path() / file_name;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it gets at least one try with a zero timeout
    // and one more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string status_line_text(std::string_view mark, std::string_view text) {
    return "\x1b[36m" + std::string(mark) + " " + std::string(text) + "\x1b[0m\n";
}

std::string warning_line_text(std::string_view text) {
    return "\x1b[31m\u26a0 " + std::string(text) + "\x1b[0m\n";
}

std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
    std::vector<std::string> found;
    std::istringstream in(text);
    // A last line without a line feed is still looked at, and a line that holds the needle several
    // times is listed once. An empty needle matches every line.
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

}  // namespace qiv::testing
