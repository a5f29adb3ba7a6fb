// qiv mcp --as ID: a server that speaks for the perch ID. The perch's listener
// (run_listener, exactly as `qiv poll ID listen` runs it: the claim, the DUPLICATE
// and --force rules, the registry row, markers, info.json, pulses fired on their
// second, stop requests) runs on a thread of the server's process, with the
// session's inbox in place of stdout, which carries the protocol.
//
// How a session ends, in ways a host knows: at end of input (the host closing
// it) the listener ends in order and the process exits 0; when the listener ends
// on its own (qiv stop, a takeover with --force, a signoff note, Ctrl-C or
// SIGTERM) waits still running are answered that it has ended, and the process
// exits 0, which a host sees as its server closing. A perch that another MCP
// session holds is refused at start as `qiv poll` refuses it: the DUPLICATE line
// on stderr and exit code 1, before anything is read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/inbox.h"
#include "mcp/server.h"

namespace qiv::mcp {

class PerchSession {
public:
    /// A session for the flat perch `id` (a valid perch id); `force` takes the perch
    /// over from a listener that has been asked to end (qiv mcp --as ID --force).
    PerchSession(std::string id, bool force);
    PerchSession(const PerchSession&) = delete;
    PerchSession& operator=(const PerchSession&) = delete;

    enum class Start {
        listening,  // the listener runs here; the inbox tools hand out its messages
        elsewhere,  // a listener that is not an MCP session's runs for the perch: its output is the agent's inbox
        refused,    // another MCP session holds the perch, or the listener could not start (said on stderr)
    };
    /// Starts the listener, unless a listener of another kind runs for the perch.
    /// Returns once it is up or has given up.
    Start start();

    Inbox& inbox() { return inbox_; }

    /// Nothing while the inbox serves. Otherwise what the inbox tools answer
    /// instead (as an error): where the messages go, or why none come here. When
    /// the listener elsewhere has ended, the session starts its own first.
    std::optional<std::string> unavailable();

    /// What initialize tells the client about this session.
    std::string instructions();

    /// Serves `server` on stdin and stdout until end of input, then ends the
    /// listener in order and the process.
    [[noreturn]] void serve(Server& server);

private:
    Start launch_listener(bool force);
    void on_listening();
    void on_listener_returned(const std::optional<std::string>& failure);
    [[noreturn]] void end_process();
    /// The text for a listener of another kind that runs for the perch, if one does.
    std::optional<std::string> listener_elsewhere() const;
    std::string duplicate_text() const;
    bool write_line(std::string_view line);

    enum class State { idle, starting, listening, elsewhere, refused, ended };

    const std::string id_;
    const bool force_;
    Inbox inbox_;
    std::shared_ptr<std::atomic<bool>> terminate_ = std::make_shared<std::atomic<bool>>(false);

    std::mutex start_mutex_;  // one start at a time
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::idle;
    std::string state_text_;  // for elsewhere and refused
    bool listener_running_ = false;
    bool input_ended_ = false;
    Server* server_ = nullptr;
    /// Held for each line written, and for good once the process is ending.
    std::mutex output_mutex_;
};

}  // namespace qiv::mcp
