// POSIX implementation of platform.h (being written).
#include "platform/platform.h"
