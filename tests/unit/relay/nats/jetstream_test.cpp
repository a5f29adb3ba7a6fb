/*
 * Checks the helpers that read JetStream replies and build its API subjects and bodies; no
 * connection takes part. Replies go in as raw JSON text and come out as an error, a publish
 * acknowledgement or nothing. Subjects are compared as whole strings, since a request sent to a
 * slightly different subject reaches no API.
 */
#include "relay/nats/jetstream.h"

#include <string>

#include <gtest/gtest.h>

namespace qiv::relay::nats {
namespace {

TEST(JetStreamApiTest, RepliesSayWhetherToSetUpAgainOrTryLater) {
    struct Case {
        std::string reply;
        std::optional<LinkError::Kind> kind;  // nothing: no error
        std::string text;
    };
    // Code 404 becomes missing, the kind that calls for setting up again. A 503, a code that is no
    // number and text that is not JSON all become unavailable, so an unclear reply only leads to a
    // later try.
    const Case cases[] = {
        {R"({"type":"io.nats.jetstream.api.v1.stream_info_response","error":{"code":404,"err_code":10059,)"
         R"("description":"stream not found"},"total":0})",
         LinkError::Kind::missing, "stream not found (10059)"},
        {R"({"error":{"code":404,"err_code":10014,"description":"consumer not found"}})", LinkError::Kind::missing,
         "consumer not found (10014)"},
        {R"({"error":{"code":503,"err_code":10023,"description":"insufficient resources"}})",
         LinkError::Kind::unavailable, "insufficient resources (10023)"},
        {R"({"error":{"code":"odd"}})", LinkError::Kind::unavailable, "JetStream error"},
        {"<html>", LinkError::Kind::unavailable, "unreadable reply"},
        {R"({"type":"io.nats.jetstream.api.v1.consumer_info_response","name":"qiv-relay-box1"})", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto error = api_error(c.reply);
        ASSERT_EQ(error.has_value(), c.kind.has_value());
        if (!error) continue;
        EXPECT_EQ(kind_of(*error), *c.kind);
        EXPECT_EQ(error_text(*error), c.text);
    }
}

TEST(JetStreamApiTest, APublishAcknowledgementTellsADuplicateApart) {
    // The result holds the duplicate flag, so a held false means newly stored, while a result
    // without a value means an error. The last two checks below expect the latter.
    EXPECT_EQ(parse_pub_ack(R"({"stream":"QIV_RELAY", "seq":1})"), false);
    EXPECT_EQ(parse_pub_ack(R"({"stream":"QIV_RELAY", "seq":1,"duplicate": true})"), true);
    auto error = parse_pub_ack(R"({"error":{"code":503,"err_code":10077,"description":"maximum messages exceeded"}})");
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().err_code, 10077);
    EXPECT_FALSE(parse_pub_ack(R"({"seq":1})"));
    EXPECT_FALSE(parse_pub_ack(""));
}

TEST(JetStreamApiTest, ConsumersAreCreatedThroughTheSubjectTheServerKnows) {
    const std::string local = api_prefix("");
    EXPECT_EQ(consumer_create_subject(local, "QIV_RELAY", "qiv-relay-box1", "2.9.10"),
              "$JS.API.CONSUMER.CREATE.QIV_RELAY.qiv-relay-box1");
    // Version parts compare as numbers: as text, "2.10.7" would sort before "2.9" and get the
    // older DURABLE subject.
    EXPECT_EQ(consumer_create_subject(local, "QIV_RELAY", "qiv-relay-box1", "2.10.7"),
              "$JS.API.CONSUMER.CREATE.QIV_RELAY.qiv-relay-box1");
    EXPECT_EQ(consumer_create_subject(local, "QIV_RELAY", "qiv-relay-box1", "2.8.4"),
              "$JS.API.CONSUMER.DURABLE.CREATE.QIV_RELAY.qiv-relay-box1");
    // A hub's JetStream seen through a leaf node answers under its domain.
    EXPECT_EQ(next_message_subject(api_prefix("hub"), "QIV_RELAY", "qiv-relay-box1"),
              "$JS.hub.API.CONSUMER.MSG.NEXT.QIV_RELAY.qiv-relay-box1");
    // The delay goes out in nanoseconds: 2000 ms become 2000000000. Zero leaves the JSON out
    // altogether.
    EXPECT_EQ(nak_body(std::chrono::milliseconds(2000)), R"(-NAK {"delay":2000000000})");
    EXPECT_EQ(nak_body(std::chrono::milliseconds(0)), "-NAK");
}

}  // namespace
}  // namespace qiv::relay::nats
