// Timed pulses: the per-perch pulse file, series arithmetic, and firing due pulses
// into the perch's spool (one header each, gathered here).
#pragma once

#include "base/clock.h"
#include "pulses/pulse_file.h"
#include "pulses/pulse_firing.h"
#include "pulses/pulse_series.h"
