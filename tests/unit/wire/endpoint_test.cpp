/*
 * Drives the sending and receiving ends of the message transport against each other over real
 * loopback sockets, and judges the outcome by the texts received, the registry rows and the spool.
 * Tests often play one end by hand: a raw socket writes frames to a bound listener, or a thread
 * that merely accepts poses as the registered listener while send_message runs. A received frame
 * keeps its connection open until it is acknowledged or dropped, and the sender's view depends on
 * which of the two happens. One accept call may end empty at the poll interval, so tests that need
 * a frame for certain repeat it under their own time limit.
 */
#include "wire/endpoint.h"

#include <chrono>
#include <functional>
#include <vector>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "accept_message.h"
#include "listener/registration.h"
#include "perch/home.h"
#include "perch/info_record.h"
#include "platform/platform.h"
#include "reference_frames.h"
#include "spool_helpers.h"
#include "store/registry.h"
#include "store/spool.h"
#include "test_support.h"
#include "wire/frame_codec.h"
#include "wire/send_policy.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pid that cannot belong to a running process.
constexpr std::uint32_t kGonePid = 4000000000u;

// Helpers that return a value use EXPECT, because the ASSERT macros return nothing and compile
// only in void functions such as plant_row.
class ListenerTest : public testing::TempHomeTest {
protected:
    // `interval` caps a single accept call even when the caller's deadline is later, so it sets
    // the pace of each test's accept loop.
    AgentListener bind(std::string_view id, std::chrono::milliseconds interval = 200ms) {
        auto listener = bind_listener(id, interval);
        EXPECT_TRUE(listener) << listener.error();
        // The listener is moved out of the local result, whose emptied object is then destroyed.
        // This relies on a moved-from listener leaving the registry row alone, which
        // MovedFromListenerLeavesTheRowAlone checks.
        return std::move(*listener);
    }

    // Empty when the registry has no row for `id`, which is how tests see that a listener has
    // unregistered.
    std::optional<std::string> address_of(std::string_view id) { return lookup_address(id, ensure_qivery_dir()); }

    // Points the registry row of `id` at `address` and `pid`, as a listener that
    // died without cleaning up would have left it.
    void plant_row(std::string_view id, const platform::Ipv4Address& address, std::uint32_t pid) {
        // register_agent takes no pid, so the row is created first and its pid column is then
        // overwritten directly in the database.
        ASSERT_TRUE(register_agent(id, address, ensure_qivery_dir()));
        auto db = open_registry(ensure_qivery_dir());
        ASSERT_TRUE(db);
        std::string sql = "UPDATE agents SET pid = " + std::to_string(pid) + " WHERE id = '" + std::string(id) + "'";
        ASSERT_EQ(sqlite3_exec(db->get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // An UPDATE that matches no row still returns SQLITE_OK; only reading the pid back proves
        // that the row was changed.
        ASSERT_EQ(lookup_pid(id, ensure_qivery_dir()), pid);
    }

    // An address on which nothing listens: a port that was just bound and released.
    platform::Ipv4Address refusing_address() {
        // The system picks the port, and `socket` closes when the function returns, after its
        // address has been read. Connecting is then refused as long as nothing else takes the
        // port.
        auto socket = platform::tcp_listen_loopback();
        EXPECT_TRUE(socket);
        auto address = platform::local_address(*socket);
        EXPECT_TRUE(address);
        return *address;
    }

    // Reading leaves the rows in place, so tests that loop over cases drain the spool before the
    // next one.
    std::vector<SpoolRow> spooled(std::string_view id) {
        auto rows = peek_undelivered_by_id(id);
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? *rows : std::vector<SpoolRow>{};
    }

    // Returns exactly what was written, so a test can compare the file byte for byte after the
    // listener has ended.
    std::string write_info(const AgentListener& listener) {
        auto record = new_info_json(listener.id(), "msg", 4242, "session-1", PerchState::listener, 77, std::nullopt);
        auto text = info_json_to_text(record);
        EXPECT_TRUE(text);
        testing::spit(listener.info_path(), *text);
        return *text;
    }
};

TEST_F(ListenerTest, BindRegistersTheBoundAddress) {
    auto listener = bind("agent-a");
    // The port is known only after binding, so the expected registry entry is derived from the
    // socket itself.
    auto address = platform::local_address(listener.socket());
    ASSERT_TRUE(address);
    EXPECT_EQ(address_of("agent-a"), address_text(*address));
    EXPECT_EQ(lookup_pid("agent-a", ensure_qivery_dir()), platform::current_pid());
    EXPECT_EQ(listener.info_path(), ensure_qivery_dir() / "agent-a" / "info.json");
    EXPECT_FALSE(listener.closed());
    close_listener(listener);
}

// With a 500 ms interval, a deadline already past returns at once, one 60 s away is cut short at
// about 500 ms, and one 100 ms away ends the wait first. Lower bounds sit 10 ms under the nominal
// wait to allow for timer granularity.
TEST_F(ListenerTest, AcceptWaitsNoLongerThanDeadlineOrInterval) {
    auto listener = bind("agent-a", 500ms);

    auto start = Clock::now();
    EXPECT_FALSE(accept_message(listener, start - 1s));
    EXPECT_LT(Clock::now() - start, 200ms);

    start = Clock::now();
    EXPECT_FALSE(accept_message(listener, start + 60s));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 490ms);
    EXPECT_LT(waited, 3s);

    start = Clock::now();
    EXPECT_FALSE(accept_message(listener, start + 100ms));
    waited = Clock::now() - start;
    EXPECT_GE(waited, 90ms);
    // The bound stays below the 500 ms interval, so passing shows that the deadline ended this
    // wait.
    EXPECT_LT(waited, 450ms);
    close_listener(listener);
}

TEST_F(ListenerTest, StalledAndShortPeersDoNotHoldTheListener) {
    auto listener = bind("agent-a", 100ms);
    auto address = platform::local_address(listener.socket());
    ASSERT_TRUE(address);

    // One peer connects and says nothing; another announces 100 bytes and sends 3.
    auto silent = platform::connect_with_timeout(*address, 2000);
    ASSERT_TRUE(silent);
    auto short_peer = platform::connect_with_timeout(*address, 2000);
    ASSERT_TRUE(short_peer);
    // The prefix is 0x64, so 100 bytes are announced and 3 follow. The literal is split because a,
    // b and c are hex digits and would be read as part of the escape, and the explicit 7 keeps the
    // leading zero bytes.
    ASSERT_TRUE(platform::send_all(*short_peer, std::string("\0\0\0\x64" "abc", 7)));
    // The good peer connects last, so both stalled connections are ahead of it in the queue.
    auto good = platform::connect_with_timeout(*address, 2000);
    ASSERT_TRUE(good);
    ASSERT_TRUE(write_message(*good, "bob", "hello"));

    // Expected after about two poll intervals; the bound allows for a slow machine.
    auto start = Clock::now();
    std::optional<std::string> received;
    // A single call gives up after the 100 ms interval, so an empty result here is not yet a
    // failure.
    while (!received && Clock::now() - start < 5s) {
        received = accept_message(listener, Clock::now() + 1s);
    }
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(received, "__REPLY_TO__:bob\nhello\n");
    close_listener(listener);
}

TEST_F(ListenerTest, RefusedFramesAreDroppedAndTheListenerCarriesOn) {
    auto listener = bind("agent-a", 200ms);
    auto address = platform::local_address(listener.socket());
    ASSERT_TRUE(address);
    struct Case {
        std::string name;
        std::string bytes;
    };
    // The first case is only a length, 0x01000001 or 16777217, one byte over the frame limit. The
    // second has a correct length of 3, so it arrives whole and fails only on the byte 0xff.
    const Case cases[] = {
        {"too large", std::string("\x01\x00\x00\x01", 4)},
        {"invalid UTF-8", std::string("\0\0\0\x03" "a\xff\n", 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = platform::connect_with_timeout(*address, 2000);
        ASSERT_TRUE(bad);
        ASSERT_TRUE(platform::send_all(*bad, c.bytes));
        EXPECT_FALSE(accept_message(listener, Clock::now() + 2s));

        // send_message waits for the acknowledgement that the accept below produces, so the two
        // need separate threads. The jthread joins at the end of each round, before the next bad
        // peer connects.
        std::jthread sender([] { send_message("agent-a", "", "after"); });
        EXPECT_EQ(accept_message(listener, Clock::now() + 2s), "after\n");
    }
    close_listener(listener);
}

TEST_F(ListenerTest, SendDeliversToARegisteredListener) {
    auto listener = bind("agent-a");
    std::jthread sender([] { send_message("agent-a", "bob", "hi\nthere"); });
    EXPECT_EQ(accept_message(listener, Clock::now() + 2s), "__REPLY_TO__:bob\nhi\nthere\n");
    // The sender decides whether to spool only after its wait for the acknowledgement, so the
    // spool is final only once the thread has ended.
    sender.join();
    EXPECT_TRUE(spooled("agent-a").empty());
    close_listener(listener);
}

// A sender trusts only the listener's acknowledgement byte after its whole frame;
// a peer that closes without it (in order, as a listener of an earlier release or
// a killed one under Wine does, or with a reset), answers something else or never
// answers leaves the message spooled, exactly once.
TEST_F(ListenerTest, SendSpoolsWhatTheListenerDidNotAcknowledge) {
    enum class Peer { acknowledges, closes_without_byte, answers_another_byte, resets_unread, closes_unread, never_answers };
    struct Case {
        const char* name;
        Peer peer;
        std::size_t spooled;
    };
    const Case cases[] = {
        {"reads the frame and acknowledges it", Peer::acknowledges, 0},
        {"reads the frame, then closes in order without a byte", Peer::closes_without_byte, 1},
        {"reads the frame, then answers another byte", Peer::answers_another_byte, 1},
        {"drops the connection unread with a reset, as the listener does", Peer::resets_unread, 1},
        {"closes with the frame unread, as a dying process does", Peer::closes_unread, 1},
        {"never answers", Peer::never_answers, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = platform::tcp_listen_loopback();
        ASSERT_TRUE(server);
        auto address = platform::local_address(*server);
        ASSERT_TRUE(address);
        // The row names this live process as owner of the hand-made server's address, so
        // send_message connects to the thread below.
        plant_row("target", *address, platform::current_pid());
        // The thread uses `server` and `c` by reference. It is declared after them and joins on
        // destruction, so it ends before either goes away, also when an assertion leaves the test
        // early.
        std::jthread peer([&] {
            auto connection = platform::accept_connection(*server);
            if (!connection) return;
            // Answers only once a whole frame has been read, so the byte cannot reach the sender
            // before its frame is complete.
            auto answer = [&](char byte) {
                if (read_message(*connection, Clock::now() + 5s)) (void)platform::send_all(*connection, std::string(1, byte));
            };
            switch (c.peer) {
            case Peer::acknowledges: answer(kAcknowledgement); break;
            case Peer::closes_without_byte: (void)read_message(*connection, Clock::now() + 5s); break;
            // The case needs a byte that differs from kAcknowledgement; a sender that accepted any
            // answer as proof would spool nothing here.
            case Peer::answers_another_byte: answer('\0'); break;
            case Peer::resets_unread:
                (void)platform::wait_readable(*connection, 5000);
                // Waiting until the connection is readable first makes sure that frame bytes have
                // arrived and are still unread when the reset goes out.
                platform::close_with_reset(*connection);
                break;
            // The connection closes as the lambda returns, with the bytes that have arrived still
            // unread.
            case Peer::closes_unread: (void)platform::wait_readable(*connection, 5000); break;
            // Holding the connection one second past the sender's time-out makes the time-out end
            // the wait, not the close that follows.
            case Peer::never_answers: std::this_thread::sleep_for(kSendConfirmTimeout + 1s); break;
            }
        });
        auto start = Clock::now();
        send_message("target", "bob", "hello");
        EXPECT_LT(Clock::now() - start, kSendConfirmTimeout + 3s);
        auto rows = spooled("target");
        // An exact count catches a lost message and one spooled twice alike.
        EXPECT_EQ(rows.size(), c.spooled);
        (void)drain_messages_by_id("target");
        (void)unregister_agent("target", ensure_qivery_dir());
    }
}

/// The texts of `frames`, acknowledged.
std::vector<std::string> taken(std::vector<ReceivedFrame> frames) {
    // The frames come in by value because acknowledging closes each connection, after which a
    // frame is of no more use.
    std::vector<std::string> texts;
    for (auto& frame : frames) {
        acknowledge(frame);
        texts.push_back(std::move(frame.text));
    }
    return texts;
}

// Polls without waiting. Readable covers a reset, an orderly close and pending bytes alike, so the
// result means "dropped" only for a socket to which no unread data was sent.
bool was_reset(const platform::Socket& socket) {
    return platform::wait_readable(socket, 0) == platform::WaitResult::ready;
}

// Past the bound the listener stops accepting and the rest wait in the system's
// backlog. Nothing that has arrived is thrown away: a held connection's frame is
// read, the waiting ones are taken as room is made, and only connections that
// have sent nothing give way, and only while others wait.
TEST_F(ListenerTest, PastTheBoundTheRestWaitAndOnlySilentConnectionsGiveWay) {
    auto listener = bind("agent-a", 100ms);
    auto address = platform::local_address(listener.socket());
    ASSERT_TRUE(address);
    std::vector<platform::Socket> silent;
    for (std::size_t i = 0; i < kMaxOpenConnections; ++i) {
        auto socket = platform::connect_with_timeout(*address, 2000);
        ASSERT_TRUE(socket) << i << ": " << socket.error();
        silent.push_back(std::move(*socket));
    }
    auto start = Clock::now();
    // The connections are already complete in the system's backlog; they count as held only once
    // accept calls have taken them in, which may need several rounds.
    while (listener.connections().size() < kMaxOpenConnections && Clock::now() - start < 10s) {
        EXPECT_TRUE(accept_messages(listener, Clock::now() + 100ms).empty());
    }
    ASSERT_EQ(listener.connections().size(), kMaxOpenConnections);
    // Nobody waits: silence costs nothing until the connection's own deadline.
    for (auto until = Clock::now() + kCrowdedSilence + 500ms; Clock::now() < until;) {
        EXPECT_TRUE(accept_messages(listener, Clock::now() + 100ms).empty());
    }
    // The loop above ran 500 ms past kCrowdedSilence with nobody waiting, so any reset counted
    // here would mean that silence alone cost a connection its place.
    std::size_t reset = 0;
    for (const auto& socket : silent) reset += was_reset(socket) ? 1 : 0;
    EXPECT_EQ(reset, 0u);

    // Now whole frames wait behind the bound, and one held connection has begun
    // its frame: it has sent something useful and keeps its place.
    const std::string held_frame = encode_frame("", "held");
    // The frame has nine bytes: four of length and "held\n". The first six carry the length and
    // "he", which leaves it begun but incomplete.
    ASSERT_TRUE(platform::send_all(silent[7], held_frame.substr(0, 6)));
    constexpr std::size_t kWaiting = 4;
    std::vector<platform::Socket> waiting;
    std::vector<std::string> want;
    for (std::size_t i = 0; i < kWaiting; ++i) {
        auto socket = platform::connect_with_timeout(*address, 2000);
        ASSERT_TRUE(socket) << socket.error();
        // The write succeeds before the listener accepts the connection, because the system
        // completes the handshake and buffers this small frame.
        ASSERT_TRUE(write_message(*socket, "", "waiting " + std::to_string(i)));
        waiting.push_back(std::move(*socket));
        want.push_back("waiting " + std::to_string(i) + "\n");
    }
    std::vector<std::string> texts;
    // `count` is the total wanted in `texts`, not the number still to come, so the second call
    // continues where the first stopped. The 10 s limit turns a missing frame into a failed
    // comparison instead of a hang.
    auto collect = [&](std::size_t count) {
        for (auto since = Clock::now(); texts.size() < count && Clock::now() - since < 10s;) {
            for (auto& text : taken(accept_messages(listener, Clock::now() + 200ms))) texts.push_back(std::move(text));
            EXPECT_LE(listener.connections().size(), kMaxOpenConnections);
        }
    };
    // The waiting frames are collected before the held one is finished. That fixes the order in
    // `want` and shows that the unfinished frame did not block them.
    collect(kWaiting);
    ASSERT_TRUE(platform::send_all(silent[7], held_frame.substr(6)));
    want.push_back("held\n");
    collect(want.size());
    EXPECT_EQ(texts, want);
    EXPECT_EQ(await_acknowledgement(silent[7], 5s), Acknowledgement::taken)
        << "the connection that had begun its frame was kept and its frame taken";
    reset = 0;
    // The count covers every held socket, not just as many as were waiting. silent[7] is included
    // because its acknowledgement byte has been read above, which leaves only the end of the
    // stream to make it readable.
    for (const auto& socket : silent) reset += was_reset(socket) ? 1 : 0;
    EXPECT_EQ(reset, kMaxOpenConnections) << "the silent connections made room (and the other was closed in order)";
    close_listener(listener);
}

// A sender that resets its connection after the frame (its time-out ran out, so
// it spooled the message) has given up; one that closes in order, or still
// waits, has not. The frame is read whole in every case.
TEST_F(ListenerTest, ASenderThatResetsAfterItsFrameHasGivenUp) {
    auto listener = bind("agent-a", 200ms);
    auto address = platform::local_address(listener.socket());
    ASSERT_TRUE(address);
    // `closes` and `half_closes_then_resets` both end the sender's stream in order at some point,
    // so end of stream alone must not count as giving up; only the reset does.
    enum class After { waits, closes, half_closes_then_resets, resets };
    struct Case {
        const char* name;
        After after;
        bool gave_up;
    };
    const Case cases[] = {
        {"still waiting", After::waits, false},
        {"wrote and closed", After::closes, false},
        {"half-closed, then reset after its time-out", After::half_closes_then_resets, true},
        {"reset at once", After::resets, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wine closes in order whatever SO_LINGER asks for: a reset cannot be sent.
        if (c.gave_up && platform::is_windows()) continue;
        auto sender = platform::connect_with_timeout(*address, 2000);
        ASSERT_TRUE(sender);
        ASSERT_TRUE(write_message(*sender, "", "frame"));
        if (c.after == After::half_closes_then_resets) {
            // Ends only the sending direction, before the listener reads the frame; the socket can
            // still receive until the reset further down.
            ASSERT_TRUE(platform::shutdown_send(*sender));
        }
        std::vector<ReceivedFrame> frames;
        for (auto start = Clock::now(); frames.empty() && Clock::now() - start < 5s;) {
            frames = accept_messages(listener, Clock::now() + 1s);
        }
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].text, "frame\n");
        // The close or reset comes only after the frame has been received, so it cannot cost the
        // listener any of the text.
        if (c.after == After::closes) sender->close();
        if (c.after == After::half_closes_then_resets || c.after == After::resets) platform::close_with_reset(*sender);
        // Gives the close or reset time to arrive, since sender_gave_up can judge only what has
        // reached this end.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sender_gave_up(frames[0]), c.gave_up);
    }
    close_listener(listener);
}

TEST_F(ListenerTest, FramesCompletedTogetherComeBackInArrivalOrderAndEachConnectionCloses) {
    auto listener = bind("agent-a", 200ms);
    auto address = platform::local_address(listener.socket());
    ASSERT_TRUE(address);
    std::vector<platform::Socket> senders;
    for (const char* body : {"one", "two", "three"}) {
        auto socket = platform::connect_with_timeout(*address, 2000);
        ASSERT_TRUE(socket);
        ASSERT_TRUE(write_message(*socket, "", body));
        senders.push_back(std::move(*socket));
    }
    // Lets all three frames arrive before the first accept call, so that they are complete
    // together; the loop below still copes if they come back over several calls.
    std::this_thread::sleep_for(50ms);
    std::vector<ReceivedFrame> frames;
    auto start = Clock::now();
    while (frames.size() < 3 && Clock::now() - start < 5s) {
        for (auto& frame : accept_messages(listener, Clock::now() + 1s)) frames.push_back(std::move(frame));
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{frames[0].text, frames[1].text, frames[2].text}),
              (std::vector<std::string>{"one\n", "two\n", "three\n"}));
    // Reading a frame must not by itself send anything or close the connection, since the sender
    // would take either as an answer.
    EXPECT_NE(platform::wait_readable(senders[0], 100), platform::WaitResult::ready)
        << "no word to the sender before its message is handled";
    for (auto& frame : frames) acknowledge(frame);
    for (auto& sender : senders) {
        EXPECT_EQ(await_acknowledgement(sender, 5s), Acknowledgement::taken) << "the sender's proof of delivery";
        char byte = 0;
        // value_or(1) turns a receive error such as a reset into a failure, so only a clean end of
        // stream, a count of 0, passes.
        EXPECT_EQ(platform::receive_some(sender, &byte, 1).value_or(1), 0u) << "one byte, then an orderly close";
    }
    EXPECT_TRUE(listener.connections().empty());
    close_listener(listener);
}

// A listener that dies between reading a frame and handling it must not leave its
// sender believing it was delivered: the system's close carries no
// acknowledgement (natively it is a reset; Wine closes in order).
TEST_F(ListenerTest, AFrameNeverAcknowledgedIsNeverTaken) {
    auto listener = bind("agent-a", 200ms);
    auto address = platform::local_address(listener.socket());
    ASSERT_TRUE(address);
    auto sender = platform::connect_with_timeout(*address, 2000);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(write_message(*sender, "", "unhandled"));
    std::vector<ReceivedFrame> frames;
    // Repeats because one call returns empty after the 200 ms interval if the frame has not
    // arrived yet.
    for (auto start = Clock::now(); frames.empty() && Clock::now() - start < 5s;) {
        frames = accept_messages(listener, Clock::now() + 1s);
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].text, "unhandled\n");
    frames.clear();  // what the system does for a dead process
    // Dropping the frame closes the connection it owns. The sender must report that as refused,
    // whether it sees a reset or an orderly end of stream.
    EXPECT_EQ(await_acknowledgement(*sender, 5s), Acknowledgement::refused);
    close_listener(listener);
}

// The acknowledgement goes to whoever is still there: a peer that wrote and closed
// without reading, or reset meanwhile, costs the listener nothing (no signal, no
// wait), and the next sender is served as usual.
TEST_F(ListenerTest, AcknowledgingAPeerThatHasGoneHarmsNothing) {
    auto listener = bind("agent-a", 200ms);
    auto address = platform::local_address(listener.socket());
    ASSERT_TRUE(address);
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed in order");
        auto sender = platform::connect_with_timeout(*address, 2000);
        ASSERT_TRUE(sender);
        ASSERT_TRUE(write_message(*sender, "", "write and go"));
        std::vector<ReceivedFrame> frames;
        for (auto start = Clock::now(); frames.empty() && Clock::now() - start < 5s;) {
            frames = accept_messages(listener, Clock::now() + 1s);
        }
        ASSERT_EQ(frames.size(), 1u);
        // The peer leaves only after its frame has been read, so acknowledge below meets a
        // connection whose other end is already gone.
        reset ? platform::close_with_reset(*sender) : sender->close();
        std::this_thread::sleep_for(50ms);  // let the close arrive; the test holds either way
        auto start = Clock::now();
        acknowledge(frames[0]);
        EXPECT_LT(Clock::now() - start, 1s);
        // The connection is given up even when the byte cannot be delivered, so a vanished peer
        // does not keep a socket open.
        EXPECT_FALSE(frames[0].connection.valid());
    }
    std::jthread next([] { send_message("agent-a", "", "next"); });
    EXPECT_EQ(accept_message(listener, Clock::now() + 5s), "next\n");
    // Joined before the spool is read, because send_message may still be deciding whether to spool
    // until it returns.
    next.join();
    EXPECT_TRUE(spooled("agent-a").empty()) << "the next sender was acknowledged";
    close_listener(listener);
}

TEST_F(ListenerTest, SendFallsBackToTheSpool) {
    struct Case {
        std::string name;
        std::optional<std::uint32_t> registered_pid;  // nothing: no registry row
        bool row_kept;
    };
    // All three cases spool the message; they differ in what happens to the row. After a refused
    // connection the row goes if its pid is dead and stays if the process is alive.
    const Case cases[] = {
        {"no registry row", std::nullopt, false},
        {"refusing port, process gone", kGonePid, false},
        {"refusing port, process alive", platform::current_pid(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.registered_pid) {
            plant_row("target", refusing_address(), *c.registered_pid);
        }
        send_message("target", "bob", "hello");
        auto rows = spooled("target");
        // Must stop the test here on a mismatch, because the next lines index rows[0].
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].from_id, "bob");
        EXPECT_EQ(rows[0].body, "hello");
        // In the first case this also shows that a failed send does not create a row.
        EXPECT_EQ(address_of("target").has_value(), c.row_kept);
        // Start the next case from an empty spool and registry.
        (void)drain_messages_by_id("target");
        (void)unregister_agent("target", ensure_qivery_dir());
    }
}

TEST_F(ListenerTest, OversizedMessageGoesToTheSpoolNotTheWire) {
    auto listener = bind("agent-a");
    const std::string body(kMaxFrameBytes, 'o');  // with the line feed one byte too many
    // Runs on the test's own thread although nobody is accepting: the size check sends the message
    // straight to the spool, with no acknowledgement to wait for.
    send_message("agent-a", "", body);
    EXPECT_FALSE(accept_message(listener, Clock::now() + 300ms));
    auto rows = spooled("agent-a");
    ASSERT_EQ(rows.size(), 1u);
    // The spool holds the full body, neither cut to the frame limit nor extended by the wire's
    // line feed.
    EXPECT_EQ(rows[0].body.size(), body.size());
    close_listener(listener);
}

// Each id is tried as target, as sender and directly against the spool, so no entry point can rely
// on another for the check. The id with a zero byte is built with an explicit length, as a plain
// literal would end at "a".
TEST_F(ListenerTest, InvalidTargetOrSenderIdIsRefusedAndTouchesNothing) {
    // "a:b" names perch b on machine a (the relay's outbox); "a:b:c" is no id.
    const std::vector<std::string> hostile{"", ".", "..", "../x", "a/b", "a\\b", "a:b:c", std::string("a\0b", 3),
                                           "a\nb", "a\rb", "\x1b[2J"};
    for (const auto& id : hostile) {
        SCOPED_TRACE(id);
        auto refused = send_message(id, "bob", "hello");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("invalid perch id '")) << refused.error();
        if (id.empty()) continue;  // an empty sender means "no sender"
        refused = send_message("target", id, "hello");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("sender: invalid perch id '")) << refused.error();
        // Matters for "a\nb", which would split the message over two lines if the id were echoed
        // unchanged.
        EXPECT_EQ(refused.error().find('\n'), std::string::npos) << "the error is one line";
        EXPECT_FALSE(enqueue_message_by_id("target", id, "hello"));
    }
    // Nothing at all may exist under the root, even for the valid "target", so ids have to be
    // checked before any directory or database is created. A helper that creates the home would
    // break this check.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
        ADD_FAILURE() << "created " << display_path(entry.path());
    }
}

TEST_F(ListenerTest, ClosingUnregistersAndMarksBusyAsAsked) {
    // `end` gets the optional so that a case can destroy the listener as well as close it. In the
    // first two cases the reset after the explicit close must change nothing: after close_listener
    // the record stays as it was, while a listener dropped unclosed marks it busy.
    struct Case {
        std::string name;
        std::function<void(std::optional<AgentListener>&)> end;
        bool busy;
    };
    const Case cases[] = {
        {"close_and_mark_busy", [](auto& l) { close_and_mark_busy(*l); EXPECT_TRUE(l->closed()); l.reset(); }, true},
        {"close_listener", [](auto& l) { close_listener(*l); EXPECT_TRUE(l->closed()); l.reset(); }, false},
        {"dropped without closing", [](auto& l) { l.reset(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<AgentListener> listener(bind("agent-a"));
        // The path and the address are fetched now because the listener no longer exists once
        // `end` has run.
        auto info_path = listener->info_path();
        auto original = write_info(*listener);
        auto address = platform::local_address(listener->socket());
        ASSERT_TRUE(address);

        c.end(listener);

        EXPECT_FALSE(address_of("agent-a"));
        EXPECT_FALSE(platform::connect_with_timeout(*address, 500)) << "socket still open";
        auto text = testing::slurp(info_path);
        if (c.busy) {
            auto record = parse_info_json(text);
            ASSERT_TRUE(record) << text;
            EXPECT_EQ(record->pid, PidValue(std::string("BUSY")));
            auto want = *parse_info_json(original);
            // Only the pid is replaced in the expected record, so comparing whole records shows
            // that every other member survived the rewrite.
            want.pid = std::string("BUSY");
            EXPECT_EQ(*record, want);
            EXPECT_EQ(text, *info_json_to_text(want));  // compact
            EXPECT_FALSE(path_exists(info_path.parent_path() / "info.json.tmp"));
        } else {
            EXPECT_EQ(text, original);
        }
    }
}

// A listener that ends after another registered for its perch (a hand-off, a
// forced start) removes nothing but its own row.
TEST_F(ListenerTest, EndingRemovesOnlyTheListenersOwnRow) {
    struct Case {
        const char* name;
        std::function<void(std::optional<AgentListener>&)> end;
    };
    const Case cases[] = {
        {"close_and_mark_busy", [](auto& l) { close_and_mark_busy(*l); }},
        {"close_listener", [](auto& l) { close_listener(*l); }},
        {"dropped without closing", [](auto& l) { l.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<AgentListener> old_listener(bind("agent-a"));
        // Both listeners are bound at once under the same id, and the later registration replaces
        // the earlier row.
        auto successor = bind("agent-a");
        const auto fresh = successor.row();
        // If the two rows were equal, the test could not tell whose row was removed.
        ASSERT_NE(fresh, old_listener->row());
        c.end(old_listener);
        EXPECT_EQ(lookup_agent("agent-a", ensure_qivery_dir()), fresh) << "the successor's row was removed";
        close_listener(successor);
        EXPECT_FALSE(address_of("agent-a"));
    }
}

TEST_F(ListenerTest, MovedFromListenerLeavesTheRowAlone) {
    std::optional<AgentListener> original(bind("agent-a"));
    AgentListener successor(std::move(*original));
    // Runs the destructor of the moved-from object while the successor is still open; the row must
    // outlive it.
    original.reset();
    EXPECT_TRUE(address_of("agent-a")) << "the moved-from listener removed its successor's row";
    close_listener(successor);
    EXPECT_FALSE(address_of("agent-a"));
}

TEST_F(ListenerTest, MarkBusyIgnoresMissingOrUnreadableRecords) {
    struct Case {
        std::string name;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {"missing", std::nullopt},
        {"not JSON", "not json"},
        {"missing required member", R"({"qiv_id":"a","pid":1})"},
        {"minimal pid-only record", R"({"pid":123})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = root() / "perch" / "info.json";
        // Clears the file left by the previous case; removing a path that does not exist is not an
        // error here.
        std::filesystem::remove(path);
        if (c.content) {
            testing::spit(path, *c.content);
        }
        // Must neither create a missing file nor alter an unusable one. The last case has a pid
        // but lacks other required members, so having a pid is not enough for a rewrite.
        mark_busy(path);
        EXPECT_EQ(path_exists(path), c.content.has_value());
        if (c.content) {
            EXPECT_EQ(testing::slurp(path), *c.content);
        }
    }
}

}  // namespace
}  // namespace qiv
