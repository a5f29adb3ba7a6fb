/*
 * Follows messages through the relay in both directions, with in-memory links in place of a NATS
 * server. Outgoing ones go from deliver_message or enqueue_outbox into the outbox, and
 * publish_outbox sends them and removes or holds back their rows; incoming ones go through
 * hand_off into a perch's spool and are then settled with the server. RelayState gathers counts,
 * errors and held rows on the way and writes them to the status file. One test runs the whole of
 * run_relay with its threads, and the last tests check names, URLs and the status format by
 * themselves.
 */
#include "relay/relay.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "operator/views.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "store/outbox.h"
#include "store/spool.h"
#include "test_support.h"
#include "wire/send_policy.h"

namespace qiv::relay {
namespace {

using namespace std::chrono_literals;

/// A NATS link in memory: records what was published and how each pulled
/// message was settled; a publish can be told to fail.
class FakeLink final : public NatsLink {
public:
    struct Published {
        std::string subject;
        std::string msg_id;
        std::string data;
    };

    // What the server took, in order of arrival, repeats included; a publish that fails leaves no
    // entry.
    std::vector<Published> published;
    std::set<std::string> known_ids;          // the server's duplicate window
    std::optional<LinkError> fail_publish;    // the next publish fails with this
    std::optional<std::string> reject_subject;  // publishes there are refused for good
    std::optional<std::string> down_subject;    // the next publish there fails (unavailable)
    bool pipelined = false;  // publish_all sends every message, as a client that does not wait between them
    // Tokens in the order they were settled; a failed ack is not listed.
    std::vector<std::uint64_t> acked, naked, termed;
    bool ack_fails = false;

    std::vector<LinkResult<bool>> publish_all(const std::vector<Outgoing>& messages) override {
        // The base class version stops at the first failure, as the test of a failure inside a
        // round shows. The loop below goes on past it, so later messages can reach the server
        // although an earlier one did not.
        if (!pipelined) return NatsLink::publish_all(messages);
        std::vector<LinkResult<bool>> results;
        for (const auto& message : messages) results.push_back(publish(message.subject, message.msg_id, message.data));
        return results;
    }

    LinkResult<void> ensure_stream(const StreamPlan&) override { return {}; }
    LinkResult<bool> publish(const std::string& subject, const std::string& msg_id, std::string_view data) override {
        // Both one-shot failures clear themselves before returning, so the next round succeeds
        // without help from the test. The error is copied first because reset() destroys it.
        if (fail_publish) {
            auto error = *fail_publish;
            fail_publish.reset();
            return std::unexpected(error);
        }
        if (down_subject && subject == *down_subject) {
            down_subject.reset();
            return std::unexpected(LinkError{LinkError::Kind::unavailable, "no acknowledgement within 5 s"});
        }
        if (reject_subject && subject == *reject_subject) {
            return std::unexpected(LinkError{LinkError::Kind::rejected, "maximum payload exceeded"});
        }
        published.push_back({subject, msg_id, std::string(data)});
        // insert() reports true for a new id, so the negation answers whether this was a
        // duplicate, which is what publish has to return.
        return !known_ids.insert(msg_id).second;
    }
    // Tests with this link pass their deliveries straight to hand_off, so there is nothing to
    // pull.
    LinkResult<std::vector<Delivery>> pull(std::size_t, std::chrono::milliseconds) override {
        return std::vector<Delivery>{};
    }
    LinkResult<void> ack(std::uint64_t token) override {
        if (ack_fails) return std::unexpected(LinkError{LinkError::Kind::unavailable, "timeout"});
        acked.push_back(token);
        return {};
    }
    void nak(std::uint64_t token, std::chrono::milliseconds) override { naked.push_back(token); }
    void term(std::uint64_t token) override { termed.push_back(token); }
    bool connected() override { return true; }
};

class RelayTest : public testing::TempHomeTest {
protected:
    // A new fixture object for each test gives it its own state and link along with the temporary
    // home.
    RelayState state{"box1", "nats://127.0.0.1:4222"};
    FakeLink link;

    // Rows still waiting to be sent; those held back are not among them, see held_outbox. The
    // check is EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<OutboxRow> outbox() {
        auto rows = pending_outbox(1000);
        EXPECT_TRUE(rows) << rows.error().message;
        return rows.value_or(std::vector<OutboxRow>{});
    }
    // Looking does not take the messages out, so a test can call this again later and count them
    // all.
    std::vector<SpoolRow> spool_of(const std::string& id) {
        auto rows = peek_undelivered_by_id(id);
        EXPECT_TRUE(rows) << rows.error().message;
        return rows.value_or(std::vector<SpoolRow>{});
    }
};

TEST_F(RelayTest, SendsToAnotherMachineWaitInTheOutboxAndOnlySendsToLocalPerchesAreChecked) {
    struct Case {
        std::string target;
        std::string sender;
        SenderScope scope;
        SendRoute route;
        std::string error;
    };
    // The scope decides which sender form is valid: a local sender is a bare perch id, a relayed
    // one must be MACHINE:PERCH, and either may be empty for an anonymous message. A relayed
    // message to "box3:lead" is refused, so one relay never passes a message on to a third
    // machine.
    const Case cases[] = {
        {"box2:lead", "worker", SenderScope::local, SendRoute::outbox, ""},
        {"box2:lead", "", SenderScope::local, SendRoute::outbox, ""},
        {"box2:a/b", "worker", SenderScope::local, SendRoute::refused, "invalid perch id 'a/b': it contains '/'"},
        // The outbox keeps local senders; the relay adds this machine's name.
        {"box2:lead", "box1:worker", SenderScope::local, SendRoute::refused,
         "sender: invalid perch id 'box1:worker': it contains ':'"},
        // Only the relay hands on MACHINE:PERCH, and only that form.
        {"lead", "box1:worker", SenderScope::local, SendRoute::refused,
         "sender: invalid perch id 'box1:worker': it contains ':'"},
        {"lead", "box1:worker", SenderScope::relayed, SendRoute::spooled, ""},
        {"lead", "worker", SenderScope::relayed, SendRoute::refused, "sender: 'worker' names no machine (MACHINE:PERCH)"},
        {"lead", "", SenderScope::relayed, SendRoute::spooled, ""},
        {"box3:lead", "box1:worker", SenderScope::relayed, SendRoute::refused,
         "invalid perch id 'box3:lead': it contains ':'"},
    };
    std::size_t queued = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " from " + c.sender);
        SendOutcome outcome = deliver_message(c.target, c.sender, "hi", c.scope);
        EXPECT_EQ(outcome.route, c.route);
        EXPECT_EQ(outcome.error, c.error);
        if (c.route == SendRoute::outbox) ++queued;
    }
    // Refused sends must leave no row behind, so only the cases routed to the outbox count.
    EXPECT_EQ(outbox().size(), queued);
    // Nothing local was made for a remote target.
    EXPECT_FALSE(path_exists(ensure_qivery_dir() / "box2:lead"));
    auto spooled = spool_of("lead");
    // Two cases are routed to the spool, the named relayed sender and then the anonymous one, in
    // table order.
    ASSERT_EQ(spooled.size(), 2u);
    EXPECT_EQ(spooled[0].from_id, "box1:worker");
    EXPECT_EQ(spooled[1].from_id, "");
}

// The receiving machine counts a perch elsewhere as it counts its own: its
// messages past the budget wait in the target's spool, held.
TEST_F(RelayTest, ARelayedSenderCountsAgainstThePairBudgetLikeALocalOne) {
    // Written before the first message, so that the budget of 2 in 10 minutes applies from the
    // start.
    testing::spit(ensure_qivery_dir() / "settings.json", R"({"pair_budget": {"messages": 2, "minutes": 10}})");
    for (int i = 0; i < 2; ++i) {
        // Nobody listens at "lead", so a message within the budget is spooled for that reason and
        // not because of throttling.
        EXPECT_EQ(deliver_message("lead", "box1:worker", "hi", SenderScope::relayed).reason, SendReason::no_listener);
    }
    SendOutcome third = deliver_message("lead", "box1:worker", "hi", SenderScope::relayed);
    EXPECT_EQ(third.route, SendRoute::spooled);
    EXPECT_EQ(third.reason, SendReason::throttled);
    // Counts the messages before this one: two have used up the budget of 2, and the third is
    // held.
    EXPECT_EQ(third.throttle.counted, 2);
    // The budget belongs to a pair of sender and target, so the same perch name on another machine
    // starts from zero.
    EXPECT_EQ(deliver_message("lead", "box2:worker", "hi", SenderScope::relayed).reason, SendReason::no_listener);
    // Two within the budget, the throttled one and the one from box2: being held loses nothing.
    EXPECT_EQ(spool_of("lead").size(), 4u);
}

TEST_F(RelayTest, PublishesOldestFirstWithTheMachineInTheSenderAndRemovesOnlyAcknowledgedRows) {
    ASSERT_TRUE(enqueue_outbox("box2:lead", "worker", "one"));
    ASSERT_TRUE(enqueue_outbox("box3:ops", "", "two\nlines"));
    ASSERT_TRUE(enqueue_outbox("box2:lead", "worker", "three"));
    // Taken before publishing, which removes the rows; the message ids expected below are computed
    // from them.
    const auto rows = outbox();
    ASSERT_EQ(rows.size(), 3u);

    // Fails one publish only, so the second round below goes through.
    link.fail_publish = LinkError{LinkError::Kind::unavailable, "no connection"};
    auto first = publish_outbox(link, "box1", state);
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.published, 0u);
    EXPECT_EQ(outbox(), rows);  // nothing lost, nothing reordered
    EXPECT_EQ(state.snapshot().last_error, "publishing to box2:lead: no connection");

    auto second = publish_outbox(link, "box1", state);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(second.published, 3u);
    EXPECT_TRUE(outbox().empty());
    ASSERT_EQ(link.published.size(), 3u);
    // The subject names only the machine. The perch travels in the envelope, so "box2:lead"
    // becomes the subject for box2 and the target "lead".
    EXPECT_EQ(link.published[0].subject, "qiv.relay.box2");
    EXPECT_EQ(link.published[1].subject, "qiv.relay.box3");
    EXPECT_EQ(decode_envelope(link.published[0].data),
              (Envelope{"lead", "box1:worker", "one", message_id("box1", rows[0])}));
    // An anonymous sender stays empty and does not become "box1:", which names no perch.
    EXPECT_EQ(decode_envelope(link.published[1].data), (Envelope{"ops", "", "two\nlines", message_id("box1", rows[1])}));
    EXPECT_EQ(decode_envelope(link.published[2].data)->body, "three");
    // The same id goes out with the publish, for the server's duplicate check, and inside the
    // envelope, for the receiving relay's own.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(link.published[i].msg_id, message_id("box1", rows[i]));
    // The failed first round adds nothing to the count.
    EXPECT_EQ(state.published(), 3);
}

TEST_F(RelayTest, AFailureInsideARoundKeepsThatRowAndEveryLaterOneForTheNextRound) {
    // Runs once with a link that waits for each message and once with one that sends them all. The
    // outbox is empty again at the end of each run, so the second starts afresh.
    for (bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "every message sent" : "sending stopped at the failure");
        ASSERT_TRUE(enqueue_outbox("box2:lead", "worker", "one"));
        ASSERT_TRUE(enqueue_outbox("box3:ops", "worker", "two"));
        ASSERT_TRUE(enqueue_outbox("box2:lead", "worker", "three"));
        const auto rows = outbox();
        // Clears the known ids and the flags of the run before, so it has to come before the
        // settings below.
        link = FakeLink{};
        link.pipelined = pipelined;
        link.down_subject = "qiv.relay.box3";

        auto first = publish_outbox(link, "box1", state);
        ASSERT_TRUE(first.error);
        // Only "one" counts, even in the pipelined run, where the server has taken "three" as
        // well: rows leave the outbox only up to the first failure.
        EXPECT_EQ(first.published, 1u);
        // Tells the caller that rows are still waiting.
        EXPECT_TRUE(first.more);
        // "three" may be on the server already; it stays all the same, behind "two".
        EXPECT_EQ(outbox(), std::vector<OutboxRow>(rows.begin() + 1, rows.end()));
        EXPECT_EQ(state.snapshot().last_error, "publishing to box3:ops: no acknowledgement within 5 s");

        auto second = publish_outbox(link, "box1", state);
        EXPECT_FALSE(second.error);
        // In the pipelined run the server reports "three" as a duplicate. That counts as published
        // too, for the server has it, and the row can go.
        EXPECT_EQ(second.published, 2u);
        EXPECT_TRUE(outbox().empty());
        std::vector<std::string> bodies;
        for (const auto& published : link.published) bodies.push_back(decode_envelope(published.data)->body);
        const std::vector<std::string> want =
            pipelined ? std::vector<std::string>{"one", "three", "two", "three"}
                      : std::vector<std::string>{"one", "two", "three"};
        // Pipelined, round one leaves "one" and "three" with the server, and round two sends "two"
        // and "three" again. Otherwise round one stops at "two", and each body arrives once.
        EXPECT_EQ(bodies, want);
        // A republished row keeps its id, so the server drops the second "three".
        EXPECT_EQ(link.published.back().msg_id, message_id("box1", rows[2]));
    }
}

TEST_F(RelayTest, ARowTheServerRejectsForGoodIsHeldBackAndTheRestGoOn) {
    ASSERT_TRUE(enqueue_outbox("box9:big", "worker", "too large"));
    ASSERT_TRUE(enqueue_outbox("box2:lead", "worker", "fine"));
    link.reject_subject = "qiv.relay.box9";
    auto round = publish_outbox(link, "box1", state);
    // A rejected row is no failure of the round. If it were, the row would block the ones behind
    // it in every round.
    EXPECT_FALSE(round.error);
    ASSERT_EQ(link.published.size(), 1u);
    EXPECT_EQ(decode_envelope(link.published[0].data)->body, "fine");
    // A held row no longer counts as pending, so it is not picked up again.
    EXPECT_TRUE(outbox().empty());
    // Still in the file, for the operator to see.
    auto held = held_outbox();
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(held->front().target, "box9:big");
    EXPECT_EQ(held->front().body, "too large");
    EXPECT_NE(state.snapshot().last_error.find("held back: maximum payload exceeded"), std::string::npos);
}

TEST_F(RelayTest, RowsThatCanNeverBeSentAreHeldBackNamedAndOvertakenByTheRest) {
    // Straight into the outbox's table, as no send writes them.
    ASSERT_TRUE(enqueue_outbox("box2:lead", "worker", "one"));
    // The outbox keeps the target on the first line and the body after it. The byte E9 announces a
    // longer UTF-8 sequence that never follows, so this row has a readable target but a body that
    // cannot be encoded.
    ASSERT_TRUE(enqueue_message(outbox_dir(), "worker", "box2:lead\ncaf\xe9"));
    ASSERT_TRUE(enqueue_message(outbox_dir(), "", "no target line"));
    ASSERT_TRUE(enqueue_outbox("box9:big", "worker", "too large"));
    ASSERT_TRUE(enqueue_outbox("box2:lead", "worker", "two"));
    // Keeps the ids and times of all five rows; the table below refers to them by index.
    const auto rows = outbox();
    ASSERT_EQ(rows.size(), 5u);
    link.reject_subject = "qiv.relay.box9";

    auto round = publish_outbox(link, "box1", state);
    EXPECT_FALSE(round.error);
    EXPECT_EQ(round.published, 2u);
    std::vector<std::string> bodies;
    for (const auto& published : link.published) bodies.push_back(decode_envelope(published.data)->body);
    // "two" overtakes the row before it to the same perch, which can never go.
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(outbox().empty());

    struct Want {
        std::size_t index;
        std::string target;
        std::string reason;
    };
    // The row without a target line gets an empty target, as there is none to name. The first two
    // reasons are found before sending; the third is the server's own text.
    const Want want[] = {
        {1, "box2:lead", "its text is not UTF-8, which a relay envelope cannot carry"},
        {2, "", "it names no MACHINE:PERCH to go to"},
        {3, "box9:big", "maximum payload exceeded"},
    };
    auto held = state.snapshot().held;
    ASSERT_EQ(held.size(), std::size(want));
    for (std::size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE(want[i].reason);
        const OutboxRow& row = rows[want[i].index];
        EXPECT_EQ(held[i], (HeldRow{row.id, row.created_at, want[i].target, want[i].reason}));
    }
    // Each is in the outbox still, marked, for the operator.
    auto kept = held_outbox();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), std::size(want));

    // Held rows are not tried again, nor said again.
    state.record_error("something else");
    // The error recorded just above is a marker: if a held row were reported again, it would be
    // overwritten.
    EXPECT_EQ(publish_outbox(link, "box1", state).published, 0u);
    EXPECT_EQ(link.published.size(), 2u);
    EXPECT_EQ(state.snapshot().last_error, "something else");

    // qiv status names them with their reasons, also after the relay has started
    // again (the reasons come through the status file).
    state.write_status(true);
    RelayState restarted("box1", "nats://127.0.0.1:4222");
    // The new state knows no reasons of its own. It takes them from the status file for the rows
    // the outbox still holds, so the old state must have written the file before this.
    restarted.carry_held(read_relay_status(home())->held, *kept);
    restarted.write_status(true);
    auto report = operator_view::gather_status();
    ASSERT_TRUE(report.relay);
    // Counted from the three rows marked in the outbox.
    EXPECT_EQ(report.relay->outbox.deferred, 3);
    ASSERT_EQ(report.relay->held.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(report.relay->held[i].row, rows[want[i].index].id);
        EXPECT_EQ(report.relay->held[i].reason, want[i].reason);
    }
}

TEST_F(RelayTest, AMessageIsAcknowledgedOnlyAfterItsPerchHasIt) {
    struct Case {
        std::string name;
        std::string data;
        HandOff want;
    };
    // Messages that can never be handed over are dropped, so the server stops sending them, while
    // a failure on this machine asks for another try. The sender "ops" is well formed but names no
    // machine, and so may not come in through the relay.
    const Case cases[] = {
        {"into the spool", encode_envelope({"lead", "box2:ops", "hello", ""}), HandOff::delivered},
        {"anonymous", encode_envelope({"lead", "", "no sender", ""}), HandOff::delivered},
        {"not an envelope", "{\"to\":\"lead\"}", HandOff::dropped},
        {"not JSON", "hello", HandOff::dropped},
        {"a bare sender could pass for a local perch", encode_envelope({"lead", "ops", "spoofed", ""}), HandOff::dropped},
        {"bad target", encode_envelope({"../x", "box2:ops", "x", ""}), HandOff::dropped},
        // A file where the perch directory belongs: the spool cannot be written.
        {"spool unwritable", encode_envelope({"blocked", "box2:ops", "later", ""}), HandOff::retry},
    };
    // Must exist before the loop, as the last case relies on it.
    testing::spit(ensure_qivery_dir() / "blocked", "not a directory");
    std::uint64_t token = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the comparison with exactly one token below cannot be met
        // by an earlier case.
        link.acked.clear();
        link.naked.clear();
        link.termed.clear();
        ++token;
        EXPECT_EQ(hand_off(link, Delivery{token, c.data}, state), c.want);
        // True only if the list holds this token once and nothing else. The three checks together
        // demand that a message is settled in exactly one way.
        auto settled = [&](const std::vector<std::uint64_t>& list) { return list == std::vector<std::uint64_t>{token}; };
        EXPECT_EQ(settled(link.acked), c.want == HandOff::delivered);
        EXPECT_EQ(settled(link.termed), c.want == HandOff::dropped);
        EXPECT_EQ(settled(link.naked), c.want == HandOff::retry);
    }
    auto spooled = spool_of("lead");
    // Only the two delivered cases reach the spool; neither the dropped ones nor the retried one
    // leave a trace there.
    ASSERT_EQ(spooled.size(), 2u);
    EXPECT_EQ(spooled[0].from_id, "box2:ops");
    EXPECT_EQ(spooled[0].body, "hello");
    EXPECT_EQ(spooled[1].from_id, "");

    {
        // A home that cannot be made throws on the way to the perch: the message
        // comes again, and the puller goes on.
        testing::ScopedEnv broken("YRN_HOME", (ensure_qivery_dir() / "blocked" / "home").string());
        // The home lies below a plain file, so no directory can be made there. The variable is set
        // back when the block ends, and the spool check further down looks at the test's own home
        // again.
        link.naked.clear();
        EXPECT_EQ(hand_off(link, Delivery{++token, encode_envelope({"lead", "box2:ops", "later", ""})}, state),
                  HandOff::retry);
        EXPECT_EQ(link.naked, std::vector<std::uint64_t>{token});
        EXPECT_NE(state.snapshot().last_error.find("could not hand a message over"), std::string::npos)
            << state.snapshot().last_error;
    }

    // Handed over but not acknowledged: the server sends it again (a duplicate,
    // never a loss).
    link.ack_fails = true;
    EXPECT_EQ(hand_off(link, Delivery{++token, encode_envelope({"lead", "box2:ops", "again", ""})}, state),
              HandOff::unacked);
    // "hello", "no sender" and "again". The last is in the spool although its ack failed, while
    // the two "later" messages never got there.
    EXPECT_EQ(spool_of("lead").size(), 3u);
}

TEST_F(RelayTest, AMessageHandedOverBeforeIsAcknowledgedWithoutReachingItsPerchAgain) {
    auto dir = ensure_relay_dir();
    ASSERT_TRUE(dir);
    auto received = ReceivedIds::open(*dir);
    ASSERT_TRUE(received) << received.error().message;
    // The id at the end of the envelope is what the record remembers. The delivery token cannot
    // serve, since it is 1 and then 2 for the same message.
    const std::string data = encode_envelope({"lead", "box2:ops", "once", "qiv-box2-100-7"});
    // The record is an optional argument; the calls in the test above leave it out and get no
    // duplicate check.
    EXPECT_EQ(hand_off(link, Delivery{1, data}, state, &*received), HandOff::delivered);
    // The server lost the acknowledgement (a crash) and delivers it again.
    EXPECT_EQ(hand_off(link, Delivery{2, data}, state, &*received), HandOff::duplicate);
    // Another message, another id; and a reopened record still knows the first.
    EXPECT_EQ(hand_off(link, Delivery{3, encode_envelope({"lead", "box2:ops", "twice", "qiv-box2-100-8"})}, state,
                       &*received),
              HandOff::delivered);
    // Opened while the first record is still open, so the ids must already be in the file and not
    // only in memory.
    auto reopened = ReceivedIds::open(*dir);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(hand_off(link, Delivery{4, data}, state, &*reopened), HandOff::duplicate);
    // Duplicates are acknowledged too, or the server would go on sending them.
    EXPECT_EQ(link.acked, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    auto spooled = spool_of("lead");
    ASSERT_EQ(spooled.size(), 2u);
    EXPECT_EQ(spooled[0].body, "once");
    EXPECT_EQ(spooled[1].body, "twice");
}

/// What a link of run_relay's saw, kept past the link's end.
struct LinkRecord {
    // These flags live here and not in the link: if run_relay makes a new link after a throw, that
    // link must not throw again.
    std::atomic<bool> throw_publish{true};  // the first publish throws
    std::atomic<bool> throw_pull{true};     // the first pull throws
    std::atomic<int> pulls_after_throw{0};
    // Guards bodies, which the relay's publisher fills while the test's thread reads.
    std::mutex mutex;
    std::vector<std::string> bodies;

    std::vector<std::string> published() {
        // Returns a copy, so the caller's comparison needs no lock.
        std::lock_guard lock(mutex);
        return bodies;
    }
};

/// A link for run_relay's two threads; a pull waits a little for nothing, as a
/// server's does.
class ThreadedLink final : public NatsLink {
public:
    // Shares ownership of the record, so the test can read it after run_relay has destroyed the
    // link.
    explicit ThreadedLink(std::shared_ptr<LinkRecord> record) : record_(std::move(record)) {}

    LinkResult<void> ensure_stream(const StreamPlan&) override { return {}; }
    LinkResult<bool> publish(const std::string&, const std::string&, std::string_view data) override {
        // exchange() returns the old value and clears it in one step, so exactly one call throws.
        // It throws before the body is stored, so the repeated publish leaves a single entry.
        if (record_->throw_publish.exchange(false)) throw std::runtime_error("publisher on fire");
        std::lock_guard lock(record_->mutex);
        record_->bodies.push_back(decode_envelope(data).value_or(Envelope{}).body);
        return false;
    }
    LinkResult<std::vector<Delivery>> pull(std::size_t, std::chrono::milliseconds) override {
        if (record_->throw_pull.exchange(false)) throw std::runtime_error("puller on fire");
        // Counted only once the throw is past, as proof that the puller went on.
        ++record_->pulls_after_throw;
        // Without this pause the puller would spin at full speed.
        std::this_thread::sleep_for(20ms);
        return std::vector<Delivery>{};
    }
    LinkResult<void> ack(std::uint64_t) override { return {}; }
    void nak(std::uint64_t, std::chrono::milliseconds) override {}
    void term(std::uint64_t) override {}
    bool connected() override { return true; }

private:
    std::shared_ptr<LinkRecord> record_;
};

using RelayRunTest = testing::TempHomeTest;

TEST_F(RelayRunTest, ARelayWhoseThreadsThrowAndWhoseOutboxHoldsARowItCannotSendKeepsGoing) {
    // The outbox the relay made, then a row an earlier release's sender left in
    // its messages table (a spool open of this release on a file nobody made yet
    // would give it the spool's version, which the outbox reads as its own).
    ASSERT_TRUE(count_outbox());
    // FF and FE never occur in UTF-8, so this row, first in line, can never be put into an
    // envelope; "after it" has to get past it.
    ASSERT_TRUE(enqueue_message(outbox_dir(), "worker", "box2:lead\n\xff\xfe"));
    ASSERT_TRUE(enqueue_outbox("box2:lead", "worker", "after it"));
    auto record = std::make_shared<LinkRecord>();
    std::atomic<bool> stop{false};
    // Not 0, so a run that never set it cannot pass. It is read only after join(), which makes the
    // plain int sufficient.
    int code = -1;
    // The thread uses the locals above by reference, so nothing between here and join() may return
    // early: an ASSERT that fails there would destroy a running std::thread and end the whole
    // program.
    std::thread relay([&] {
        code = run_relay({"box1", "nats://127.0.0.1:4222"},
                         [&]() -> LinkResult<std::unique_ptr<NatsLink>> { return std::make_unique<ThreadedLink>(record); },
                         stop);
    });
    // Reads the status file, as another process would, since run_relay keeps its state to itself.
    auto status_names_it = [&] {
        auto status = read_relay_status(home());
        return status && status->held.size() == 1 &&
               status->held.front().reason == "its text is not UTF-8, which a relay envelope cannot carry";
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Waits for all three signs: a body published, three pulls after the throw and the held row in
    // the status. Running out of the 30 seconds is no failure here; the checks after join() then
    // say which sign is missing.
    while ((record->published().empty() || record->pulls_after_throw < 3 || !status_names_it()) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    relay.join();
    EXPECT_EQ(code, 0);
    // The publisher threw once and went on; the row it cannot send stays behind.
    EXPECT_EQ(record->published(), std::vector<std::string>{"after it"});
    EXPECT_GE(record->pulls_after_throw.load(), 3) << "the puller did not go on after a throw";
    // The status file has to keep the held row after the relay has ended.
    EXPECT_TRUE(status_names_it());
    auto held = held_outbox();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size(), 1u);
}

TEST(RelayNamesTest, MachineNamesBecomeDistinctSubjectTokens) {
    struct Case {
        std::string machine;
        std::string token;
    };
    // Letters, digits and "-" stay; any other byte becomes "_" and two uppercase hex digits, so
    // "." (2E) turns into "_2E" and the two bytes of "é" into "_C3_A9". In a NATS subject "."
    // separates tokens and "*" and ">" are wildcards, so an unescaped name could reach other
    // machines' subjects.
    const Case cases[] = {
        {"box1", "box1"},
        {"Build-7", "Build-7"},
        {"build.example.com", "build_2Eexample_2Ecom"},
        {"a_b", "a_5Fb"},
        {"a b*>", "a_20b_2A_3E"},
        {"caf\xC3\xA9", "caf_C3_A9"},
    };
    std::set<std::string> tokens;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        EXPECT_EQ(subject_token(c.machine), c.token);
        tokens.insert(subject_token(c.machine));
    }
    // "_" is escaped too, so an escape can never be mistaken for a name.
    EXPECT_NE(subject_token("a.b"), subject_token("a_2Eb"));
    // A set drops equal tokens, so the same size means that no two machines share one.
    EXPECT_EQ(tokens.size(), std::size(cases));
    EXPECT_EQ(machine_subject("build.example.com"), "qiv.relay.build_2Eexample_2Ecom");
    // The stream takes the subjects of all machines, while each machine's consumer filters for its
    // own and has a durable name of its own.
    auto plan = stream_plan("box1");
    EXPECT_EQ(plan.subjects, "qiv.relay.>");
    EXPECT_EQ(plan.filter_subject, "qiv.relay.box1");
    EXPECT_EQ(plan.durable, "qiv-relay-box1");
}

TEST(RelayNamesTest, OnlyLoopbackServersCountAsLocal) {
    struct Case {
        std::string urls;
        bool loopback;
        bool tls;
    };
    // Each server in a list has to be local for the list to count. "127.evil.example" starts like
    // a loopback address but is a host name, so comparing the beginning of the text would not do.
    // TLS is judged independently of that.
    const Case cases[] = {
        {"nats://127.0.0.1:4222", true, false},
        {"127.0.0.1:4222", true, false},
        {"nats://localhost:4222", true, false},
        {"nats://[::1]:4222", true, false},
        {"nats://user:pw@127.0.0.2:4222", true, false},
        {"tls://127.0.0.1:4222", true, true},
        {"nats://127.0.0.1:4222, nats://10.0.0.5:4222", false, false},
        {"nats://nats.example:4222", false, false},
        {"nats://127.evil.example:4222", false, false},
        {"tls://nats.example:4222,tls://nats2.example:4222", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urls);
        EXPECT_EQ(url_is_loopback(c.urls), c.loopback);
        EXPECT_EQ(url_is_tls(c.urls), c.tls);
    }
}

TEST(RelayNamesTest, EachRelaysConsumerNamesItsMachine) {
    for (const char* machine : {"box1", "Build-7", "build.example.com", "a_b", "caf\xC3\xA9"}) {
        SCOPED_TRACE(machine);
        // Undoes the escaping: "qiv-relay-a_5Fb" gives back "a_b".
        EXPECT_EQ(machine_of_consumer(stream_plan(machine).durable), machine);
    }
    // Another program's consumer, a cut escape, one subject_token never writes
    // ('b' escaped) and a name no machine may have.
    for (const char* consumer : {"other", "qiv-relay-", "qiv-relay-a_2", "qiv-relay-a_zz", "qiv-relay-a_62",
                                 "qiv-relay-a_3Ab"}) {
        SCOPED_TRACE(consumer);
        // "a_62" would decode to "ab", but "ab" is written without an escape, so the way back does
        // not match. "a_3Ab" would decode to "a:b", and a machine name may not contain ":".
        EXPECT_FALSE(machine_of_consumer(consumer));
    }
}

TEST(RelayNamesTest, OnlyServersTheRelaySpeaksToAreTaken) {
    struct Case {
        std::string urls;
        bool usable;
    };
    // One server that cannot be used spoils the whole list, even after a good one. The scheme may
    // be left out or written in capitals.
    const Case cases[] = {
        {"nats://127.0.0.1:4222", true},
        {"127.0.0.1:4222", true},
        {"bogus", true},  // a host name like any: it fails when it is looked up
        {"NATS://nats.example:4222", true},
        {"tls://nats.example:4222,nats://127.0.0.1:4222", true},
        {"http://127.0.0.1:4222", false},
        {"ws://nats.example:80", false},
        {"nats://127.0.0.1:4222,https://nats.example", false},
        {"nats://", false},
        {"nats://127.0.0.1:4222,", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urls);
        // The function returns the reason, or nothing for a usable list, hence the negation.
        EXPECT_EQ(!unusable_server(c.urls), c.usable);
    }
    EXPECT_EQ(unusable_server("http://127.0.0.1:4222"), "the relay speaks nats:// and tls:// only, not http://");
}

TEST(RelayStatusTest, TheMachinesKnownAreSortedOnceAndOnlyAfterTheServerWasAsked) {
    RelayState state("box1", "nats://127.0.0.1:4222");
    // A sender alone does not make a list: which machines exist is not known yet.
    state.saw_machine("box7");
    EXPECT_FALSE(state.snapshot().machines);
    // The server's list comes unsorted and with "box3" twice.
    state.add_machines({"box1", "box3", "box2", "box3"});
    state.saw_machine("box0");
    state.saw_machine("box2");
    // "box7" is missing because it was seen before there was a list to add it to. "box0", seen
    // afterwards, is sorted in at the front, and "box2" is not doubled.
    EXPECT_EQ(state.snapshot().machines, (std::vector<std::string>{"box0", "box1", "box2", "box3"}));
    auto status = state.snapshot();
    EXPECT_EQ(parse_relay_status(relay_status_json(status)), status);
    status.machines.reset();
    // No list is written as no member at all, which keeps "not asked yet" apart from an empty
    // list.
    EXPECT_EQ(relay_status_json(status).find("machines"), std::string::npos);
}

TEST(RelayNamesTest, MachineNameComesFromTheEnvironmentElseTheHost) {
    {
        testing::ScopedEnv named("YRN_MACHINE", "box1");
        EXPECT_EQ(machine_name(), "box1");
    }
    {
        testing::ScopedEnv named("YRN_MACHINE", "a:b");
        // A colon separates machine and perch in an address, so a name with one could not be told
        // apart. A bad name is an error and does not fall back to the host's.
        EXPECT_EQ(machine_name().error(), "YRN_MACHINE: invalid machine name 'a:b': it contains ':'");
    }
    testing::ScopedEnv unset("YRN_MACHINE", "");
    // The host's name differs from one machine to the next, so only its presence can be checked.
    auto host = machine_name();
    ASSERT_TRUE(host) << host.error();
    EXPECT_FALSE(host->empty());
}

TEST(RelayStatusTest, StatusFileRoundTripsAndRefusesWhatItDidNotWrite) {
    // Every member gets a value, so that one forgotten by the writer or the reader breaks the
    // comparison.
    RelayStatus status{"box1", "nats://127.0.0.1:4222", 4242, ConnectionState::disconnected, "2026-12-15 08:00:00 PT",
                       12, 7, "pulling: timeout", "2026-12-15 08:00:01 PT",
                       {HeldRow{3, 1765800000, "box2:lead", "maximum payload exceeded"}},
                       std::vector<std::string>{"box1", "box2"}};
    EXPECT_EQ(parse_relay_status(relay_status_json(status)), status);
    // Text that is empty, JSON that is no object, an object lacking members, an unknown state and
    // a negative pid: each must give no status at all, not a half-filled one.
    for (const char* text : {"", "[]", R"({"machine":"box1"})",
                             R"({"machine":"b","server":"s","pid":1,"state":"asleep"})",
                             R"({"machine":"b","server":"s","pid":-1,"state":"connected"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_relay_status(text));
    }
}

}  // namespace
}  // namespace qiv::relay
