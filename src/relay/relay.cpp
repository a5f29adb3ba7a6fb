#include "relay/relay.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/utf8.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/timestamp.h"
#include "wire/send_policy.h"

namespace qiv::relay {
namespace {

using namespace std::chrono_literals;

// The outbox is looked at this often for a new row (one stat of its marker);
// the whole outbox is read again at least every kOutboxBackstop.
constexpr auto kOutboxWatch = 10ms;
constexpr auto kOutboxBackstop = 1s;
// A pull waits this long for a message before the puller looks at the stop flag.
constexpr auto kPullWait = 1000ms;
// Back-off after a failure: doubled on each failure in a row, reset on success.
constexpr auto kFirstBackoff = 250ms;
constexpr auto kLongestBackoff = 15s;
// A message whose local hand-off failed comes back after this delay.
constexpr auto kRetryDelay = 2s;
// How often the server is asked which machines have a relay.
constexpr auto kMachinesRefresh = 10s;

/// Sleeps up to `length`, returning early once `stop` is set.
void pause(std::chrono::milliseconds length, const std::atomic<bool>& stop) {
    auto end = std::chrono::steady_clock::now() + length;
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            50ms, std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())));
    }
}

class Backoff {
public:
    std::chrono::milliseconds next() {
        auto wait = current_;
        current_ = std::min<std::chrono::milliseconds>(current_ * 2, kLongestBackoff);
        return wait;
    }
    void reset() { current_ = kFirstBackoff; }

private:
    std::chrono::milliseconds current_ = kFirstBackoff;
};

}  // namespace

// ----------------------------------------------------------------- the outbox

PublishRound publish_outbox(NatsLink& link, std::string_view machine, RelayState& state, std::size_t limit) {
    PublishRound round;
    auto rows = pending_outbox(limit);
    if (!rows) {
        state.record_error("outbox unreadable: " + rows.error().message);
        round.error = LinkError{LinkError::Kind::unavailable, rows.error().message};
        return round;
    }
    round.more = rows->size() == limit;
    std::vector<const OutboxRow*> sending;
    std::vector<Outgoing> messages;
    for (const OutboxRow& row : *rows) {
        if (state.holds(row.id)) continue;
        auto remote = parse_remote_id(row.target);
        if (!remote) {
            // Written by something other than a send: it has nowhere to go.
            state.hold(row, row.target.empty() ? "it names no MACHINE:PERCH to go to" : remote.error());
            continue;
        }
        if (!is_valid_utf8(row.body) || !is_valid_utf8(row.sender)) {
            state.hold(row, "its text is not UTF-8, which a relay envelope cannot carry");
            continue;
        }
        try {
            const std::string from = row.sender.empty() ? std::string() : std::string(machine) + ":" + row.sender;
            std::string id = message_id(machine, row);
            std::string data = encode_envelope({remote->perch, from, row.body, id});
            messages.push_back({machine_subject(remote->machine), std::move(id), std::move(data)});
            sending.push_back(&row);
        } catch (const std::exception& error) {
            state.hold(row, std::string("it cannot be encoded: ") + error.what());
        }
    }
    // The whole round goes out before the first acknowledgement is awaited; the
    // server stores it in this order.
    auto results = link.publish_all(messages);
    std::vector<std::int64_t> sent;
    for (std::size_t i = 0; i < sending.size(); ++i) {
        const OutboxRow& row = *sending[i];
        const auto& published = results[i];
        if (!published) {
            if (published.error().kind == LinkError::Kind::rejected) {
                state.hold(row, published.error().text);
                continue;
            }
            // This row and every later one stay, to go first next time: a later
            // one the server stored already is dropped then as a duplicate.
            state.record_error("publishing to " + row.target + ": " + published.error().text);
            round.error = published.error();
            round.more = true;
            break;
        }
        sent.push_back(row.id);
        if (trace_enabled()) {
            trace_line("[RELAY] published " + messages[i].msg_id + " for " + row.target +
                       (*published ? " (a duplicate)" : ""));
        }
        state.count_published();
        ++round.published;
    }
    // Only now: a crash before this line republishes the rows under the same
    // ids, which the server drops as duplicates.
    if (auto removed = remove_sent(sent); !removed) {
        state.record_error(std::to_string(sent.size()) + " outbox rows sent but not removed: " +
                           removed.error().message);
    }
    return round;
}

// ------------------------------------------------------------------- hand-off

namespace {

HandOff hand_off_unguarded(NatsLink& link, const Delivery& delivery, RelayState& state, ReceivedIds* received) {
    auto envelope = decode_envelope(delivery.data);
    if (!envelope) {
        state.record_error("dropped a message that is no relay envelope (" + std::to_string(delivery.data.size()) +
                           " bytes)");
        link.term(delivery.token);
        return HandOff::dropped;
    }
    const bool check = received != nullptr && !envelope->id.empty();
    if (check) {
        if (auto seen = received->contains(envelope->id); seen && *seen) {
            trace_line("[RELAY] " + envelope->id + " was handed over before; acknowledging it only");
            (void)link.ack(delivery.token);
            return HandOff::duplicate;
        }
    }
    SendOutcome outcome = deliver_message(envelope->to, envelope->from, envelope->body, SenderScope::relayed);
    switch (outcome.route) {
        case SendRoute::direct:
        case SendRoute::spooled: break;
        case SendRoute::refused:
        case SendRoute::outbox:
            state.record_error("dropped a message for " + envelope->to + ": " + outcome.error);
            link.term(delivery.token);
            return HandOff::dropped;
        case SendRoute::lost:
            state.record_error("could not hand a message to " + envelope->to + ": " + outcome.error);
            link.nak(delivery.token, kRetryDelay);
            return HandOff::retry;
    }
    if (trace_enabled()) {
        trace_line("[RELAY] handed a message from " + (envelope->from.empty() ? "anonymous" : envelope->from) +
                   " to " + envelope->to + (outcome.route == SendRoute::direct ? " (listener)" : " (spool)"));
    }
    state.count_delivered();
    if (auto sender = parse_remote_id(envelope->from)) state.saw_machine(sender->machine);
    if (check) {
        if (auto recorded = received->add(envelope->id); !recorded) {
            state.record_error("recording a received id: " + recorded.error().message);
        }
    }
    if (auto acked = link.ack(delivery.token); !acked) {
        state.record_error("acknowledging a message for " + envelope->to + ": " + acked.error().text);
        return HandOff::unacked;
    }
    return HandOff::delivered;
}

}  // namespace

HandOff hand_off(NatsLink& link, const Delivery& delivery, RelayState& state, ReceivedIds* received) {
    try {
        return hand_off_unguarded(link, delivery, state, received);
    } catch (const std::exception& error) {
        // As a spool that cannot be written: it comes again after the delay. A
        // throw after the hand-off at worst repeats the message, never loses it.
        state.record_error(std::string("could not hand a message over: ") + error.what());
        link.nak(delivery.token, kRetryDelay);
        return HandOff::retry;
    }
}

// ---------------------------------------------------------------------- loops

namespace {

/// Sets up the stream and the consumer once, for whichever thread finds them gone.
class Setup {
public:
    Setup(NatsLink& link, StreamPlan plan) : link_(link), plan_(std::move(plan)) {}
    void lost() { needed_ = true; }
    LinkResult<void> ensure() {
        std::lock_guard lock(mutex_);
        if (!needed_) return {};
        auto done = link_.ensure_stream(plan_);
        if (done) needed_ = false;
        return done;
    }

private:
    NatsLink& link_;
    StreamPlan plan_;
    std::mutex mutex_;
    std::atomic<bool> needed_{true};
};

/// Looks at the outbox's marker, which every enqueue rewrites.
class OutboxWatch {
public:
    bool changed() {
        auto stamp = platform::file_stamp(outbox_dir() / ".has-messages");
        auto now = std::chrono::steady_clock::now();
        if (stamp != last_ || now - last_read_ >= kOutboxBackstop) {
            last_ = stamp;
            last_read_ = now;
            return true;
        }
        return false;
    }

private:
    std::optional<platform::FileStamp> last_;
    std::chrono::steady_clock::time_point last_read_{};
};

/// Runs `round` until `stop`; a round that throws is recorded and followed by a
/// back-off, and the thread goes on. `round` returns true when it failed in a
/// way it has recorded itself and wants the back-off too.
template <class Round>
void run_rounds(const char* thread, RelayState& state, const std::atomic<bool>& stop, Round round) {
    Backoff backoff;
    while (!stop.load()) {
        std::string failure;
        try {
            if (!round()) {
                backoff.reset();
                continue;
            }
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (!failure.empty()) state.record_error(std::string(thread) + ": " + failure);
        pause(backoff.next(), stop);
    }
}

void run_publisher(NatsLink& link, Setup& setup, const RelayOptions& options, RelayState& state,
                   const std::atomic<bool>& stop) {
    OutboxWatch watch;
    bool more = true;
    run_rounds("publisher", state, stop, [&] {
        if (!more && !watch.changed()) {
            std::this_thread::sleep_for(kOutboxWatch);
            return false;
        }
        // A round that throws is done again, whole.
        more = true;
        if (auto ready = setup.ensure(); !ready) {
            state.record_error("setting up the stream: " + ready.error().text);
            return true;
        }
        auto round = publish_outbox(link, options.machine, state);
        more = round.more;
        if (!round.error) return false;
        if (round.error->kind == LinkError::Kind::missing) setup.lost();
        return true;
    });
}

void run_puller(NatsLink& link, Setup& setup, RelayState& state, const std::atomic<bool>& stop) {
    std::optional<ReceivedIds> received;
    bool looked = false;
    run_rounds("puller", state, stop, [&] {
        if (!looked) {
            looked = true;
            if (auto dir = ensure_relay_dir(); !dir) {
                state.record_error("received ids unavailable, duplicates not suppressed: " + dir.error().message);
            } else if (auto opened = ReceivedIds::open(*dir); opened) {
                received.emplace(std::move(*opened));
            } else {
                state.record_error("received ids unavailable, duplicates not suppressed: " + opened.error().message);
            }
        }
        if (auto ready = setup.ensure(); !ready) {
            state.record_error("setting up the consumer: " + ready.error().text);
            return true;
        }
        auto pulled = link.pull(1, kPullWait);
        if (!pulled) {
            if (pulled.error().kind == LinkError::Kind::missing) setup.lost();
            state.record_error("pulling: " + pulled.error().text);
            return true;
        }
        for (std::size_t i = 0; i < pulled->size(); ++i) {
            if (hand_off(link, (*pulled)[i], state, received ? &*received : nullptr) == HandOff::retry) {
                // The rest waits its turn behind this one (order per sender).
                for (std::size_t later = i + 1; later < pulled->size(); ++later) {
                    link.nak((*pulled)[later].token, std::chrono::milliseconds(0));
                }
                return true;
            }
        }
        return false;
    });
}

}  // namespace

namespace {

/// The machines the server knows: each has its relay's durable consumer.
void learn_machines(NatsLink& link, const RelayOptions& options, RelayState& state) {
    auto names = link.consumer_names(std::string(kStreamName));
    if (!names) {
        trace_line("[RELAY] the machines with a relay cannot be listed: " + names.error().text);
        return;
    }
    std::vector<std::string> machines{options.machine};
    for (const auto& name : *names) {
        if (auto machine = machine_of_consumer(name)) machines.push_back(std::move(*machine));
    }
    state.add_machines(machines);
}

/// The reasons an earlier run gave for the rows the outbox still holds back.
void carry_over_held(RelayState& state) {
    try {
        auto earlier = read_relay_status(home_dir());
        if (!earlier || earlier->held.empty()) return;
        if (auto held = held_outbox(); held) {
            state.carry_held(earlier->held, *held);
        } else {
            state.record_error("outbox unreadable: " + held.error().message);
        }
    } catch (const std::exception& error) {
        state.record_error(std::string("reading the last status: ") + error.what());
    }
}

}  // namespace

int run_relay(const RelayOptions& options, const Connector& connect, const std::atomic<bool>& stop) {
    RelayState state(options.machine, options.server);
    carry_over_held(state);
    state.write_status(true);
    std::unique_ptr<NatsLink> link;
    Backoff backoff;
    while (!stop.load()) {
        auto connected = connect();
        if (connected) {
            link = std::move(*connected);
            break;
        }
        if (connected.error().kind == LinkError::Kind::refused) {
            state.record_error(connected.error().text);
            state.set_connection(ConnectionState::stopped);
            state.write_status(true);
            write_stderr_line("qiv: relay: " + connected.error().text);
            return 1;
        }
        state.record_error("connecting: " + connected.error().text);
        state.say_trouble("cannot connect to " + connected.error().text);
        state.write_status();
        pause(backoff.next(), stop);
    }
    if (link) {
        Setup setup(*link, stream_plan(options.machine));
        // The credentials are known to be good once the set-up has been answered;
        // a refusal here (no JetStream permissions) is as final as a bad password.
        while (!stop.load()) {
            auto ready = setup.ensure();
            if (ready) break;
            if (ready.error().kind == LinkError::Kind::refused) {
                state.record_error(ready.error().text);
                state.set_connection(ConnectionState::stopped);
                state.write_status(true);
                write_stderr_line("qiv: relay: " + ready.error().text);
                return 1;
            }
            state.record_error("setting up the stream: " + ready.error().text);
            state.say_trouble("connected to " + options.server + ", but the stream cannot be set up: " +
                              ready.error().text);
            state.write_status();
            pause(backoff.next(), stop);
        }
        if (stop.load()) {
            state.set_connection(ConnectionState::stopped);
            state.write_status(true);
            return 0;
        }
        learn_machines(*link, options, state);
        auto learned = std::chrono::steady_clock::now();
        state.set_connection(ConnectionState::connected);
        state.write_status(true);
        // The threads end on `ending`, which nothing but the end of this loop sets:
        // a throw here must not leave them running past their link.
        std::atomic<bool> ending{false};
        std::thread publisher([&] { run_publisher(*link, setup, options, state, ending); });
        std::thread puller;
        try {
            puller = std::thread([&] { run_puller(*link, setup, state, ending); });
        } catch (const std::system_error& error) {
            state.record_error(std::string("no thread to pull with: ") + error.what());
            write_stderr_line(std::string("qiv: relay: no thread to pull with: ") + error.what());
            ending = true;
        }
        while (!stop.load() && !ending.load()) {
            try {
                const bool up = link->connected();
                state.set_connection(up ? ConnectionState::connected : ConnectionState::disconnected);
                if (up && std::chrono::steady_clock::now() - learned >= kMachinesRefresh) {
                    learn_machines(*link, options, state);
                    learned = std::chrono::steady_clock::now();
                }
                state.write_status();
            } catch (const std::exception& error) {
                state.record_error(std::string("watching the connection: ") + error.what());
            }
            std::this_thread::sleep_for(100ms);
        }
        ending = true;
        publisher.join();
        if (puller.joinable()) puller.join();
        if (!stop.load()) {
            state.set_connection(ConnectionState::stopped);
            state.write_status(true);
            return 1;
        }
    }
    state.set_connection(ConnectionState::stopped);
    state.write_status(true);
    return 0;
}

}  // namespace qiv::relay
