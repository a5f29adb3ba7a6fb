// The relay: one long-running process per machine that carries messages between
// this machine's outbox and the perches of other machines, over NATS JetStream.
//
// Out: every outbox row is published oldest first under a message id that stays
// the same for the row, so that a republish after a crash is dropped by the
// server's duplicate window; a row leaves the outbox only after the server's
// acknowledgement. In: this machine's durable consumer hands each message to the
// local perch with deliver_message (straight to its listener, or into its spool)
// and acknowledges only after that succeeded. Together: at least once, in order
// per sender; a duplicate only when a process dies between a step and its record.
//
// A row that can never be published (no MACHINE:PERCH target, text that is not
// UTF-8, more than the server takes) is held back for good: it stays in the
// outbox, marked, named in the status file and the trace, and the rows after it
// go on without it, those to the same perch included. Holding it would stop that
// perch's messages for good; no later round can send it. A failure that may pass
// (no connection, no acknowledgement) keeps the row and every later one for the
// next round instead, in order.
//
// Each thread of the relay catches what its round throws, records it as the last
// error (status file and trace) and carries on after a back-off: nothing that
// goes wrong in one round ends the relay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/link.h"
#include "relay/received_ids.h"
#include "relay/relay_status.h"
#include "store/outbox.h"

namespace qiv::relay {

/// The stream every relay of a team shares, and the root of its subjects.
inline constexpr std::string_view kStreamName = "QIV_RELAY";
inline constexpr std::string_view kSubjectRoot = "qiv.relay";
/// How long the server remembers a message id: a republish within it is dropped.
inline constexpr std::chrono::seconds kDuplicateWindow{std::chrono::minutes(10)};
/// How long the server waits for an acknowledgement before it delivers again.
inline constexpr std::chrono::seconds kAckWait{10};

/// This machine's name: YRN_MACHINE when set and not empty, else the host name;
/// checked with validate_machine_name. The error says which source was wrong.
std::expected<std::string, std::string> machine_name();

/// The machine name as one NATS subject token (and consumer name): ASCII letters,
/// digits and '-' stay, every other byte becomes "_" and two hex digits, so
/// different names never share a token.
std::string subject_token(std::string_view machine);

/// "qiv.relay.<token>": the subject of the messages for that machine.
std::string machine_subject(std::string_view machine);

/// True when every server of a URL list ("nats://host:port", "host:port", comma
/// separated, with or without user info) is on this machine's loopback
/// (localhost, 127.0.0.0/8, ::1).
bool url_is_loopback(std::string_view urls);

/// True when every server of the list is asked for TLS ("tls://").
bool url_is_tls(std::string_view urls);

/// Why no client of the relay can speak to a server of the list: a scheme other
/// than nats:// and tls://, or no host. Nothing when every one will do (whether
/// this build's client speaks TLS is asked apart).
std::optional<std::string> unusable_server(std::string_view urls);

/// The machine a relay's durable consumer serves ("qiv-relay-<token>"), the
/// inverse of subject_token; nothing for another consumer or a token no
/// machine name gives.
std::optional<std::string> machine_of_consumer(std::string_view consumer);

/// The stream and the consumer this machine's relay works with.
StreamPlan stream_plan(std::string_view machine);

/// The message id of an outbox row: the same for every publish of the row, and
/// different for every row of a machine (its id and creation second; a recreated
/// outbox reuses ids only with later seconds).
std::string message_id(std::string_view machine, const OutboxRow& row);

/// What travels in a message's payload. `from` is MACHINE:PERCH, or empty for
/// an anonymous sender; `id` is the message id it was published under (empty:
/// none, and no duplicate check on receipt).
struct Envelope {
    std::string to;
    std::string from;
    std::string body;
    std::string id;
    bool operator==(const Envelope&) const = default;
};

std::string encode_envelope(const Envelope& envelope);
/// Nothing when the payload is not an envelope (not JSON, a member missing or
/// not a string; `id` may be missing).
std::optional<Envelope> decode_envelope(std::string_view data);

/// What the relay has done and seen, shared by its threads and written to the
/// status file. All members are safe to call from any thread.
class RelayState {
public:
    RelayState(std::string machine, std::string server);

    /// Also says on stderr when the relay connects, loses the server and has it
    /// again: once per change, never per retry.
    void set_connection(ConnectionState state);
    /// Says on stderr why the relay cannot go on yet, once until it is connected
    /// again (the retries behind it are in the status file and the trace).
    void say_trouble(const std::string& text);
    /// Takes the machines the server knows of (those with a relay's consumer) and
    /// those a message came from; the status file lists them.
    void add_machines(const std::vector<std::string>& machines);
    /// A message came from `machine`: known from now on, once the list exists.
    void saw_machine(const std::string& machine);
    void count_published() { published_.fetch_add(1); dirty_ = true; }
    void count_delivered() { delivered_.fetch_add(1); dirty_ = true; }
    /// Records the error as the last one, and traces it.
    void record_error(const std::string& text);
    /// Holds the outbox row back for good (marked in the outbox; skipped by this
    /// run even if the mark fails), names it in the status file and records why.
    void hold(const OutboxRow& row, const std::string& reason);
    /// True when this run holds the row back.
    bool holds(std::int64_t row) const;
    /// Takes over the reasons an earlier run gave, for the rows `still_held` (the
    /// outbox's held rows now).
    void carry_held(const std::vector<HeldRow>& earlier, const std::vector<OutboxRow>& still_held);
    std::int64_t published() const { return published_.load(); }
    std::int64_t delivered() const { return delivered_.load(); }

    /// Writes the status file when something changed since the last write
    /// (`force`: in any case). Failures are ignored: the file only advertises.
    void write_status(bool force = false);
    RelayStatus snapshot() const;

private:
    mutable std::mutex mutex_;
    RelayStatus status_;
    std::atomic<std::int64_t> published_{0};
    std::atomic<std::int64_t> delivered_{0};
    std::atomic<bool> dirty_{true};
    bool ever_connected_ = false;  // guarded by mutex_, as is the next
    bool trouble_said_ = false;
};

/// How one outbox round ended.
struct PublishRound {
    std::size_t published = 0;  // rows acknowledged and removed
    bool more = false;          // the round stopped at its limit; rows may be left
    std::optional<LinkError> error;  // the error that stopped the round
};

/// Publishes up to `limit` pending rows oldest first (the link may send them all
/// before the first acknowledgement comes back) and then removes, in one
/// transaction, the rows the server acknowledged before the first row it could
/// not take: that row and every later one stay, and go first next time. A row
/// the server rejects for good, whose target is unreadable or whose text cannot
/// be put in an envelope is held back (RelayState::hold) and the others go on.
PublishRound publish_outbox(NatsLink& link, std::string_view machine, RelayState& state, std::size_t limit = 64);

enum class HandOff {
    delivered,  // handed to the target's listener or spool, and acknowledged
    duplicate,  // handed over before (its id was received already): acknowledged only
    unacked,    // handed over, but the acknowledgement failed: it will come again
    dropped,    // not an envelope, or a target or sender the rules refuse: terminated
    retry,      // the local hand-off failed (the spool could not be written): nak'ed
};

/// Hands one pulled message to its local perch and acknowledges it only then.
/// With `received`, a message whose id was handed over before is only
/// acknowledged, and each handed-over id is recorded. A hand-off that throws (the
/// home cannot be made) is recorded and retried, as one that fails.
HandOff hand_off(NatsLink& link, const Delivery& delivery, RelayState& state, ReceivedIds* received = nullptr);

struct RelayOptions {
    std::string machine;
    std::string server;  // as shown in status and errors
};

using Connector = std::function<LinkResult<std::unique_ptr<NatsLink>>()>;

/// Runs the relay until `stop` becomes true: connects (again and again with
/// back-off while the server cannot be reached), sets up the stream and the
/// consumer, then publishes and pulls on two threads. Returns 0 after a stop, or
/// 1 after one line on stderr when the server refuses the credentials.
int run_relay(const RelayOptions& options, const Connector& connect, const std::atomic<bool>& stop);

}  // namespace qiv::relay
