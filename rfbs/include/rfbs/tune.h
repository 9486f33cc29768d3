// Video tuning as the capture engine and the start-up use it: ADC set-up per
// mode, offsets and gains from the configuration, automatic phase and
// centring, the per-mode memory of phase and position. The tuning itself is
// not built yet (its stand-in is rfbs/src/seams/tuning.cpp); these are the
// calls it will answer.
#pragma once
#include "hw/adc.h"
#include "hw/vmode.h"
#include "rfbs/screen.h"

void setupADC(adcState_t* adc, const vmode_t* mode);
void videoLoadAdcOffsets();
void videoRequestCentre(screen_t* s);
void videoModeMemory(screen_t* s);
void videoModeMemorySave(screen_t* s);
// One auto-phase run: 0 success, -1 failure.
int videoAutoPhase(screen_t* s);
void videoFineTuneXY(screen_t* s);
void videoSetPhase(int phase);
void videoStepPhase(int step);
void videoStartAutoPhase(screen_t* s);
// Loads ADC colour preset n, waiting for the picture: 0, or -1 when there is none.
int videoLoadPreset(screen_t* s, int n);
