/*
 * Words one sender's throttle as a single line for people: the count, with the singular for
 * exactly 1, the minutes counted over and the release time.
 */
#include "operator/views.h"

#include "pulses/pulse_series.h"

namespace qiv::operator_view {

std::string throttle_facts(std::string_view sender, std::string_view target, const Throttle& throttle) {
    return std::string(sender) + " has sent " + std::to_string(throttle.counted) +
           (throttle.counted == 1 ? " message" : " messages") + " to " + std::string(target) + " in the last " +
           std::to_string(throttle.minutes) + " min; released from " + pulse_time_text(throttle.release_at);
}

}  // namespace qiv::operator_view
