// One stop request and its wait: how `qiv stop` and a takeover (--force) ask a
// perch's running listener to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qiv::cli {

struct StopRequest {
    enum class End {
        not_written,   // the request could not be made: `error` says why
        asked,         // written; nobody waited
        took_it,       // the listener took the request and has ended
        ended_anyway,  // it ended some other way; the request was withdrawn
        still_running, // it runs still when the wait was over; the request stays
    };
    End end = End::asked;
    std::filesystem::path stop_file;
    std::string error;  // for not_written
};

/// Writes the stop request for the perch `id`, whose listener runs as `pid` (when
/// known); then, with a `wait`, waits up to it until the perch's claim is free. A
/// listener that takes the request removes it, and then its registry row, before
/// it ends; one that ended without taking it would leave it to end the perch's
/// next listener at once, so it is withdrawn. The caller decides whether a request
/// still in place when the wait is over stays.
StopRequest ask_listener_to_stop(const std::string& id, std::optional<std::uint32_t> pid,
                                 std::optional<std::chrono::seconds> wait);

}  // namespace qiv::cli
