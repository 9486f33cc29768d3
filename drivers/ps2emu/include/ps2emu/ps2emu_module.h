// The ps2emu module as the board simulator loads it, and the one question the
// simulator's virtual clock needs answered: whether the driver's thread has
// gone to sleep (so that moving time forward cannot race it).
#pragma once
#include "ksvc/ksvc.h"

extern const kModule ps2emuKernelModule;

// True when the thread KPS2 is not running or sleeps with nothing to do
// before the current jiffy: idle with no work queued, or inside one of its
// timed waits whose end is still ahead.
bool ps2emuThreadQuiet();
