// What a locked rewrite of a pulse file found there: shared by the pulse file and
// the firing that moves fired pulses out of it.
#pragma once

#include <filesystem>
#include <vector>

#include "pulses/pulse_file.h"

namespace qiv {

enum class ReadOutcome { missing, unreadable, read };

struct DiskPulses {
    ReadOutcome outcome = ReadOutcome::missing;
    LoadedPulses loaded;
};

/// Holds the lock for the whole read-modify-write: replaces each fired entry still
/// on disk by its next firing, or removes it. When the file cannot be read (or
/// locked) nothing is removed and no stamp is given.
DiskPulses remove_fired_from_disk(const std::filesystem::path& path, const std::vector<FiredPulse>& fired);

}  // namespace qiv
