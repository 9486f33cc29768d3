// Colour auto-calibration of the production line. Not built yet (see
// autocal_pending.cpp).
#pragma once

// One calibration run on the current picture: 0 success, -1 failure.
int autocalRun();
// Stores the calibration found: 0 or -1.
int autocalSave();
