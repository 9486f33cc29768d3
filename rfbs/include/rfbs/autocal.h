// Colour auto-calibration of the production line. Not built yet (its
// stand-in is rfbs/src/seams/autocal.cpp).
#pragma once

// One calibration run on the current picture: 0 success, -1 failure.
int autocalRun();
// Stores the calibration found: 0 or -1.
int autocalSave();
