// The poll listener's wait loop and its steps (internal to the poll listener;
// run_listener in startup.h is the entry). Each step is one line of the loop;
// delivery.h holds what they do with messages, spool_watch.h when an idle turn
// looks at the spool, deadlines.h the arithmetic.
#pragma once

#include "listener/listener_state.h"

namespace qiv {

/// One iteration of the wait loop, step by step; an ending step ends the iteration.
StepOutcome run_one_iteration(ListenerState& state);

/// Repeats iterations until one ends the listener; then ends the process with the
/// exit code (or returns, see ListenerEnd and ListenerOptions::ending).
void run_wait_loop(ListenerState& state);

// ------------------------------------------------------------- the steps

/// Start-up: fires every pulse that fell due while nobody listened, removes those
/// from the pulse file and primes the cache and the last stamp with what remains.
void scan_pulses_at_startup(ListenerState& state);

/// Reloads the pulse cache when the pulse file's stamp differs from the last one
/// seen. Returns whether it reloaded.
bool reload_pulses_if_changed(ListenerState& state);

/// Forwards new perch notes; a fresh signoff note ends the listener with 0.
StepOutcome watch_notes(ListenerState& state);

/// The wake deadline (PULSE_TRIGGER, 0), then the spool deadline (TIMEOUT delivery).
StepOutcome check_deadlines(ListenerState& state);
StepOutcome check_wake_deadline(ListenerState& state);
StepOutcome check_spool_deadline(ListenerState& state);

/// Interrupt flag, missing ready file, stop file: TERMINATED and 0.
StepOutcome check_termination(ListenerState& state);

/// Hands the perch over to a newer installed executable; never comes back.
StepOutcome maybe_handoff(ListenerState& state);

/// Waits until wait_deadline for messages and handles every frame that came.
StepOutcome wait_for_message(ListenerState& state);

/// Fires due pulses; the listener's own rewrite of the pulse file becomes the last
/// stamp seen, so it is not taken for an outside change.
void fire_due(ListenerState& state);

/// Hands every spooled message over when the agent is idle; while it is busy, arms
/// the spool deadline for rows found pending without one.
StepOutcome deliver_if_idle(ListenerState& state);

}  // namespace qiv
