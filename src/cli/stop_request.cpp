#include "cli/stop_request.h"

#include <thread>

#include "cli/common.h"
#include "listener/stop_requests.h"
#include "perch/home.h"

namespace qiv::cli {
namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(50);

}  // namespace

StopRequest ask_listener_to_stop(const std::string& id, std::optional<std::uint32_t> pid,
                                 std::optional<std::chrono::seconds> wait) {
    StopRequest request;
    request.stop_file = stop_file_path(id, ensure_qivery_dir());
    (void)make_private_dirs(request.stop_file.parent_path());
    if (auto written = write_file(request.stop_file, ""); !written) {
        request.end = StopRequest::End::not_written;
        request.error = written.error();
        return request;
    }
    if (!wait) {
        request.end = StopRequest::End::asked;
        return request;
    }
    const auto deadline = std::chrono::steady_clock::now() + *wait;
    while (std::chrono::steady_clock::now() < deadline) {
        // A listener that took the request removes the stop file and its registry
        // row before it exits; it has ended once its claim is free, which its
        // process lets go of as it ends, collected by its parent or not.
        const bool took = !path_exists(request.stop_file);
        if (listener_has_ended(id, pid)) {
            if (took) {
                request.end = StopRequest::End::took_it;
                return request;
            }
            remove_file_quietly(request.stop_file);
            request.end = StopRequest::End::ended_anyway;
            return request;
        }
        std::this_thread::sleep_for(kWaitStep);
    }
    request.end = StopRequest::End::still_running;
    return request;
}

}  // namespace qiv::cli
