// Asking and waiting for the answer: after a message to TARGET, the first message
// from TARGET that reaches the asker's perch. It is only watched for, in the
// asker's spool, never taken: the asker's listener (or inbox) delivers it as usual.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qiv {

/// Where a watch for an answer starts: the newest message of the asker's spool,
/// read before the question goes out, so that a quick answer is not missed.
struct ReplyMark {
    std::string asker;
    std::int64_t after = 0;
};

struct Reply {
    std::string from;
    std::string body;
    std::int64_t created_at = 0;  // seconds since the UNIX epoch
};

/// The mark for `asker` (a local perch id), or why its spool cannot be read.
std::expected<ReplyMark, std::string> mark_before_asking(std::string_view asker);

/// Waits until a message from `from` reaches the asker's spool after `mark`, until
/// `deadline` or until `stop` is requested; nothing when none came. Looks again
/// only when the spool's files change (and now and then regardless, for file times
/// too coarse to show every change), so a long wait costs next to nothing.
std::expected<std::optional<Reply>, std::string> wait_for_reply(const ReplyMark& mark, std::string_view from,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                std::stop_token stop = {});

}  // namespace qiv
