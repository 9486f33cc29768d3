// Touch-screen emulation and lightpen relay: where remote pointer events go
// instead of (touch screen) or besides (lightpen) the emulated mice. Only the
// calls the input path makes are declared here.
#pragma once
#include <array>
#include <cstdint>

struct indevState_t;

extern uint8_t touchEnabled;
extern uint8_t lightpenEnabled;
// The touch sensor's range the screen maps onto (touchCal).
extern int32_t loX, loY, hiX, hiY;

// Set-up from the configuration (touchCal, lightpenCal); called first by indevSelect.
void touchSetup(indevState_t* state);
void lightpenSetup(indevState_t* state);
// One absolute report from the remote pointer (only while enabled).
void touchMouseXY(indevState_t* state, int buttons, int x, int y);
void lightpenMouseXY(indevState_t* state, int buttons, int x, int y);
// Relative motion relayed by the local console (each acts only while enabled).
void touchMouseRel(indevState_t* state, int dx, int dy, int wheel, int buttons);
void lightpenMouseRel(indevState_t* state, int dx, int dy, int wheel, int buttons);

// Takes "loX loY hiX hiY" or "hiX hiY" (lo 0, 0); anything else is logged
// and leaves the range as it was (false).
bool touchParseCal(const char* text);
// The 5-byte report of one touch in sensor units (button 0 held: 0xC0 first).
std::array<uint8_t, 5> touchReport(int buttons, int X, int Y);
// Closes the serial lines and ends the pass-through child (only in the
// process that started it).
void touchClose();
