// Touch-screen emulation and lightpen relay: where remote pointer events go
// instead of (touch screen) or besides (lightpen) the emulated mice. Only the
// calls the input path makes are declared here.
#pragma once
#include <cstdint>

struct indevState_t;

extern uint8_t touchEnabled;
extern uint8_t lightpenEnabled;

// Set-up from the configuration (touchCal, lightpenCal); called first by indevSelect.
void touchSetup(indevState_t* state);
void lightpenSetup(indevState_t* state);
// One absolute report from the remote pointer (only while enabled).
void touchMouseXY(indevState_t* state, int buttons, int x, int y);
void lightpenMouseXY(indevState_t* state, int buttons, int x, int y);
// Relative motion relayed by the local console (each acts only while enabled).
void touchMouseRel(indevState_t* state, int dx, int dy, int wheel, int buttons);
void lightpenMouseRel(indevState_t* state, int dx, int dy, int wheel, int buttons);
