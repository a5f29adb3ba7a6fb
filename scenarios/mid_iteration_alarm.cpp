// The self-check executable: runs the alarm-timing scenarios (alarm_timing.cpp)
// against a throw-away home and reports them.
#include <gtest/gtest.h>

#include "isolated_env.h"
#include "platform/console.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (!qiv::selfcheck::remove_isolated_env()) {
        qiv::write_stderr_line("the self-check could not remove its temporary home");
        result = 1;
    }
    // Listener threads are still running, detached; end without static destructors.
    qiv::platform::exit_process(result);
}
