#include "mcp/session.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "base/error.h"
#include "listener/startup.h"
#include "mcp/stdio_transport.h"
#include "operator/views.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace qiv::mcp {
namespace {

/// The mode word the session's listener records: how a later session tells an
/// MCP session's listener from one whose output an agent reads.
constexpr std::string_view kSessionMode = "mcp";

/// How long the end of input waits for the listener to end in order (it looks at
/// its termination flag once per poll interval).
constexpr auto kListenerEndWait = std::chrono::seconds(10);

/// The perch `id` as `qiv status` sees it: the one in the directory its listener uses.
std::optional<operator_view::PerchStatus> perch_status(const std::string& id) {
    const auto dir = operator_view::perch_dir_of(id);
    for (auto& perch : operator_view::gather_status(id).perches) {
        if (perch.dir == dir) return std::move(perch);
    }
    return std::nullopt;
}

}  // namespace

PerchSession::PerchSession(std::string id, bool force) : id_(std::move(id)), force_(force), inbox_(id_) {}

PerchSession::Start PerchSession::start() {
    std::lock_guard starting(start_mutex_);
    if (!force_) {
        if (auto elsewhere = listener_elsewhere()) {
            std::lock_guard lock(mutex_);
            state_ = State::elsewhere;
            state_text_ = *elsewhere;
            write_stderr_line("qiv: " + state_text_);
            return Start::elsewhere;
        }
    }
    return launch_listener(force_);
}

std::optional<std::string> PerchSession::listener_elsewhere() const {
    auto perch = perch_status(id_);
    if (!perch || perch->listener != operator_view::ListenerLiveness::alive) return std::nullopt;
    if (perch->pid && *perch->pid == platform::current_pid()) return std::nullopt;
    if (perch->mode && *perch->mode == kSessionMode) return std::nullopt;
    return "a listener runs for " + id_ + (perch->pid ? " (pid " + std::to_string(*perch->pid) + ")" : "") +
           "; its output is your inbox: messages for " + id_ + " are shown there, not here";
}

std::string PerchSession::duplicate_text() const {
    auto perch = perch_status(id_);
    std::optional<std::uint32_t> pid =
        perch && perch->listener == operator_view::ListenerLiveness::alive ? perch->pid : std::nullopt;
    return "DUPLICATE:" + id_ + " already has an active listener (pid " + (pid ? std::to_string(*pid) : "unknown") +
           "): another qiv mcp session receives " + id_ + "'s messages, not this one. 'qiv mcp --as " + id_ +
           " --force' takes the perch over; 'qiv stop " + id_ + "' ends the other.";
}

PerchSession::Start PerchSession::launch_listener(bool force) {
    ListenerOptions options;
    options.id = id_;
    options.mode = std::string(kSessionMode);
    options.force = force;
    options.ending = ListenerEnding::return_to_caller;
    options.sink = std::make_shared<InboxSink>(inbox_, [this] { on_listening(); });
    options.terminate = terminate_;
    {
        std::lock_guard lock(mutex_);
        state_ = State::starting;
        listener_running_ = true;
    }
    // Detached: it ends with the process, which this session ends itself.
    std::thread([this, options = std::move(options)] {
        std::optional<std::string> failure;
        try {
            run_listener(options);
        } catch (const std::exception& error) {
            write_stderr_line("qiv: " + std::string(error.what()));
            failure = error.what();
        } catch (...) {
            failure = "the listener ended on an unknown exception";
            write_stderr_line("qiv: " + *failure);
        }
        on_listener_returned(failure);
    }).detach();

    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::starting; });
    return state_ == State::listening ? Start::listening : Start::refused;
}

void PerchSession::on_listening() {
    {
        std::lock_guard lock(mutex_);
        state_ = State::listening;
    }
    changed_.notify_all();
}

void PerchSession::on_listener_returned(const std::optional<std::string>& failure) {
    std::unique_lock lock(mutex_);
    listener_running_ = false;
    const State was = state_;
    if (was == State::starting) {
        state_ = State::refused;
        if (failure) {
            state_text_ = "the listener for " + id_ + " could not start: " + *failure;
        } else {
            // The start waits for this state: a look-up that throws must not keep it waiting.
            try {
                state_text_ = duplicate_text();
            } catch (const std::exception& error) {
                state_text_ = "DUPLICATE:" + id_ + " already has an active listener (" + error.what() + ")";
            }
        }
    } else {
        state_ = State::ended;
    }
    changed_.notify_all();
    // The end of input ends the process itself, once the listener has ended.
    if (was != State::listening || input_ended_) return;
    lock.unlock();
    inbox_.close("the listener of " + id_ + " has ended (a stop request, a takeover or an interrupt)");
    end_process();
}

std::optional<std::string> PerchSession::unavailable() {
    std::lock_guard starting(start_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::listening) return std::nullopt;
        if (state_ == State::ended) {
            return "The listener of " + id_ + " has ended; this qiv mcp session is ending.";
        }
    }
    // The other listener may have ended since: then this session listens itself.
    if (auto elsewhere = listener_elsewhere()) {
        std::lock_guard lock(mutex_);
        state_ = State::elsewhere;
        state_text_ = *elsewhere;
    } else if (launch_listener(false) == Start::listening) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    std::string text = state_text_;
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + (text.ends_with('.') ? "" : ".");
}

std::string PerchSession::instructions() {
    std::string text = default_instructions() + " This session speaks for the perch " + id_ +
                       ": send_message sends as " + id_ + " and schedule_pulse schedules for " + id_ +
                       " unless told otherwise. ";
    std::lock_guard lock(mutex_);
    if (state_ == State::listening) {
        return text + "Messages and pulses for " + id_ +
               " arrive in your inbox: wait_for_messages waits for the next one (a reply after you asked someone "
               "something, say), read_messages takes all that have arrived.";
    }
    return text + "Its messages do not come to this session: " + state_text_ + ".";
}

bool PerchSession::write_line(std::string_view line) {
    std::lock_guard lock(output_mutex_);
    return write_stdout_line(line);
}

void PerchSession::serve(Server& server) {
    {
        std::lock_guard lock(mutex_);
        server_ = &server;
    }
    server.on_cancel_after_answer([this](const Json& request) {
        inbox_.cancelled_after_answer(request.dump(-1, ' ', false, Json::error_handler_t::replace));
    });
    serve_stdio(server, [this](std::string_view line) { return write_line(line); });

    // End of input: the host has closed the session. Its waits were stopped
    // unanswered; the listener ends in order (TERMINATED) before the process does.
    std::unique_lock lock(mutex_);
    input_ended_ = true;
    terminate_->store(true);
    changed_.wait_for(lock, kListenerEndWait, [&] { return !listener_running_; });
    lock.unlock();
    inbox_.close("the input has ended");
    end_process();
}

void PerchSession::end_process() {
    Server* server = nullptr;
    {
        std::lock_guard lock(mutex_);
        server = server_;
    }
    // Waits still running answer that the listener has ended (the inbox is
    // closed); then nothing more is written, and the process ends between lines.
    if (server) server->join_long_calls();
    output_mutex_.lock();
    platform::exit_process(0);
}

}  // namespace qiv::mcp
