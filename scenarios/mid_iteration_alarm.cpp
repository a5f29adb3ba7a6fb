// The self-check executable: runs the alarm-timing scenarios (alarm_timing.cpp)
// against a throw-away home and reports them.
#include <gtest/gtest.h>

#include "platform/platform.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Listener threads are still running, detached; end without static destructors.
    qiv::platform::exit_process(result);
}
