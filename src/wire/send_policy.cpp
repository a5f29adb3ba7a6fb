#include "wire/send_policy.h"

#include <optional>
#include <utility>

#include "perch/claim.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "perch/settings.h"
#include "store/outbox.h"
#include "store/registry.h"
#include "store/spool.h"

namespace qiv {
namespace {

constexpr int kConnectTimeoutMs = 2000;

/// An outcome with no reason to give (refused, lost, outbox).
SendOutcome routed(SendRoute route, std::string error = {}) {
    SendOutcome outcome;
    outcome.route = route;
    outcome.error = std::move(error);
    return outcome;
}

// A message for another machine waits in the relay's outbox; the relay publishes
// it. Nothing on this machine is tried first: no local perch id holds a ':'.
SendOutcome queue_for_relay(std::string_view target, std::string_view sender, std::string_view body) {
    if (auto remote = parse_remote_id(target); !remote) {
        return routed(SendRoute::refused, remote.error());
    }
    if (!sender.empty()) {
        if (auto valid = validate_perch_id(sender); !valid) {
            return routed(SendRoute::refused, "sender: " + valid.error());
        }
    }
    if (auto queued = enqueue_outbox(target, sender, body); !queued) {
        return routed(SendRoute::lost, queued.error().message);
    }
    return routed(SendRoute::outbox);
}

// The relay hands on exactly MACHINE:PERCH, never a bare perch id: a message from
// another machine must not pass for one from a perch on this one.
std::expected<void, std::string> validate_relayed_sender(std::string_view sender) {
    if (auto remote = parse_remote_id(sender); !remote) return std::unexpected(remote.error());
    return {};
}

/// The home's settings for a message that counts against its pair's budget; the
/// defaults (and no file read) for one that does not.
HomeSettings budget_settings(std::string_view sender, const std::filesystem::path& qivery) {
    if (!counts_against_budget(sender)) return HomeSettings{.pair_budget = {.messages = 0}, .warning = {}};
    return read_home_settings(qivery);
}

/// Holds the message in the target's spool when its pair is over budget. A spool
/// that cannot be counted holds nothing: the message goes its usual way (which
/// spools it when the listener does not take it).
std::optional<SendOutcome> hold_over_budget(std::string_view target, std::string_view sender, std::string_view body,
                                            const HomeSettings& settings) {
    if (!settings.pair_budget.on()) return std::nullopt;
    auto held = hold_if_over_budget(perch_path(target), sender, body, settings.pair_budget);
    if (!held || !*held) return std::nullopt;
    SendOutcome outcome = routed(SendRoute::spooled);
    outcome.reason = SendReason::throttled;
    outcome.throttle = **held;
    outcome.warning = settings.warning;
    return outcome;
}

}  // namespace

SendOutcome deliver_message(std::string_view target, std::string_view sender, std::string_view body,
                            SenderScope scope, bool urgent) {
    if (is_remote_id(target) && scope == SenderScope::local) {
        // The relay's outbox and its messages have no room for the mark: an urgent
        // message would arrive as an ordinary one without a word.
        if (urgent) return routed(SendRoute::refused, "an urgent message cannot go to another machine");
        return queue_for_relay(target, sender, body);
    }
    if (auto valid = validate_perch_id(target); !valid) {
        return routed(SendRoute::refused, valid.error());
    }
    if (!sender.empty()) {
        auto valid = scope == SenderScope::relayed ? validate_relayed_sender(sender) : validate_perch_id(sender);
        if (!valid) {
            return routed(SendRoute::refused, "sender: " + valid.error());
        }
    }
    const auto qivery = ensure_qivery_dir();
    const HomeSettings settings = budget_settings(sender, qivery);
    // The spool keeps the mark as the wire carries it, at the head of the body: a
    // listener of any release prints the message, an earlier one with the mark as
    // text. A message held over its pair's budget keeps it too.
    std::string marked;
    if (urgent) marked.append(kUrgentLine).append(body);
    const std::string_view stored = urgent ? std::string_view(marked) : body;
    if (auto held = hold_over_budget(target, sender, stored, settings)) return *held;
    SendOutcome spooled{.route = SendRoute::spooled,
                        .reason = SendReason::no_listener,
                        .error = {},
                        .frame_bytes = wire_text_size(sender, body, urgent),
                        .address = {},
                        .throttle = {},
                        .warning = settings.warning};
    // One read: the row tried is the row removed, and only while it is still there
    // unchanged (a listener that started meanwhile has written a fresh one).
    const auto row = lookup_agent(target, qivery);
    auto drop_stale_row = [&] {
        if (auto pid = row->listener_pid(); pid && !listener_runs(qivery.parent_path(), target, {pid})) {
            (void)unregister_agent(target, *row, qivery);
        }
    };
    if (row) {
        const std::string& text = row->address;
        if (auto address = parse_address(text)) {
            spooled.address = text;
            if (spooled.frame_bytes > kMaxFrameBytes) {
                // The listener would refuse it: kept whole in the spool instead,
                // where no frame limit applies.
                spooled.reason = SendReason::too_large;
            } else if (auto connection = platform::connect_with_timeout(*address, kConnectTimeoutMs)) {
                const bool idle_before = is_idle_ready(target);
                auto owner = platform::listening_socket_owner(*connection);
                if (!owner || !owner->same_user) {
                    platform::close_with_reset(*connection);
                    spooled.reason = SendReason::port_held_by_another_user;
                    spooled.error = owner ? owner->account : "its owner could not be identified: " + owner.error();
                    drop_stale_row();
                } else if (!write_message(*connection, sender, body, urgent)) {
                    spooled.reason = SendReason::not_taken;
                } else {
                    switch (await_acknowledgement(*connection)) {
                    case Acknowledgement::taken:
                        // The listener prints a frame at once only for an idle agent (or an
                        // urgent one); the marker seen on both sides of the exchange says it was.
                        return {.route = SendRoute::direct,
                                .reason = urgent || (idle_before && is_idle_ready(target)) ? SendReason::shown
                                                                                          : SendReason::held,
                                .error = {},
                                .frame_bytes = 0,
                                .address = text,
                                .throttle = {},
                                .warning = settings.warning};
                    case Acknowledgement::refused: spooled.reason = SendReason::not_taken; break;
                    case Acknowledgement::silent: spooled.reason = SendReason::no_answer; break;
                    }
                }
                // Unacknowledged: a reset tells the listener to discard whatever it
                // has not read yet, and one that has read it already to leave it
                // to the spool, where it goes below.
                platform::close_with_reset(*connection);
            } else {
                drop_stale_row();
            }
        }
    }
    if (auto queued = enqueue_message_by_id(target, sender, stored); !queued) {
        spooled.route = SendRoute::lost;
        spooled.error = queued.error().message;
        return spooled;
    }
    if (spooled.reason != SendReason::too_large) spooled.frame_bytes = 0;
    return spooled;
}

std::expected<void, std::string> send_message(std::string_view target, std::string_view sender,
                                              std::string_view body) {
    auto outcome = deliver_message(target, sender, body);
    if (outcome.route == SendRoute::refused || outcome.route == SendRoute::lost) {
        return std::unexpected(std::move(outcome.error));
    }
    return {};
}

}  // namespace qiv
