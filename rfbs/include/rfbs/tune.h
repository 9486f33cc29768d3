// Video tuning: the ADC set-up per mode, the tuning operations the menus and
// sessions call (offsets, gains, phase, PLL, position, filter, flatness,
// presets, input reset), the automatic phase and centring the capture child
// runs, and its per-mode memory of phase and position. Every operation works
// on the screen record and writes the ADC through the record's shadow, so
// any server process may tune.
#pragma once
#include <cstdint>

#include "hw/adc.h"
#include "hw/vmode.h"
#include "rfbs/screen.h"

// Defaults of the colour settings and of the ADC offsets key.
inline constexpr int ADC_DEFAULT_GAIN = 102;
inline constexpr int ADC_RESET_OFFSET = 63;
inline constexpr int ADC_DEFAULT_OFFSETS[3] = {62, 62, 66};
// videoAdjustOffsets / videoAdjustGains (relative): this value in one channel
// resets only that channel.
inline constexpr int ADC_RESET_CHANNEL = 9999;

// ---- the ADC ----
// Programs the shadow for a mode (VCO range, bandwidth, charge current, PLL
// divider, channel and output modes) and writes every register.
void setupADC(adcState_t* adc, const vmode_t* mode);
// absolute: the three offsets become r, g, b (0..127). Relative: (0, 0, 0)
// resets all three to 63, a channel given as ADC_RESET_CHANNEL (the first
// one) resets only that channel, else each is added and clamped.
void videoAdjustOffsets(int r, int g, int b, int absolute);
// The same for the gains (0..255, reset value 102).
void videoAdjustGains(int r, int g, int b, int absolute);
// Offsets and one gain for all three channels from the key adcOffsets.
void videoLoadAdcOffsets();
void videoSetPhase(int phase);
// phase + step modulo 32; the step counts double in speed band 3.
void videoStepPhase(int step);
// PLL divider += 8 x step; fixes the position; step 0 puts the window at the
// mode's offsets, any other moves it by 4 x step pixels.
void videoAdjustPll(int step);
// Stores / loads colour preset n ("adcPreset<n>"). Loading: -1 (nothing
// changed) when the key is missing or malformed; with wait, waits for a
// fresh frame.
int videoSavePreset(int n);
int videoLoadPreset(int n, int wait);

// ---- position, filter, flatness ----
void videoStartAutoPhase(screen_t* s);
void videoRequestCentre(screen_t* s);
// Moves the capture window; fixes the position. (0, 0) puts it back at the
// mode's offsets. -1 when the window is already at its limit, else 0.
int videoMoveXY(screen_t* s, int dx, int dy, int scaled);
// Moves the window start within the mode's limits and recomputes adjX, adjY.
void videoSetAdjustXY(screen_t* s, int dx, int dy);
// Stores (position fixed by the user) or deletes vmodeTune_<hash> and saves.
void videoSaveModeTune(screen_t* s);
// step 0 sets 0, else adds step; the FPGA field wraps (filter 0..31, flatness 0..15).
void videoAdjustFilter(screen_t* s, int step);
void videoAdjustFlatness(screen_t* s, int step);
void videoRequestInputReset(screen_t* s);
// Writes the window start of the current mode from adjX, adjY (clamped).
void videoWriteWindow(screen_t* s);

// ---- the capture child's automatic steps ----
// One auto-phase run: 0 success, -1 failure.
int videoAutoPhase(screen_t* s);
// One centring step.
void videoFineTuneXY(screen_t* s);
// Blank lines at the top / bottom and blank columns at the left / right of
// the picture, as the centring counts them (from the last real line or
// column of a padded last tile).
int videoBlankTop(const screen_t* s);
int videoBlankBottom(const screen_t* s);
int videoBlankLeft(const screen_t* s);
int videoBlankRight(const screen_t* s);

// ---- the per-mode memory (the capture child's own) ----
inline constexpr int MODE_MEMORY_ENTRIES = 128;
struct modeMemory_t {
  uint32_t key;       // vmodeHash | channel << 24; 0 = free
  uint8_t channel;
  int32_t phase;      // -1 = not found yet
  int16_t adjX, adjY;
  uint8_t positionValid;
  uint32_t lastUse;   // seconds
};
// Looks up the mode just set: a known phase is set and auto-phase cancelled,
// a remembered position is taken unless the user fixed one; otherwise the
// entry of that mode (or a free / the oldest one) is made current and
// auto-phase is requested.
void videoModeMemory(screen_t* s);
// After a capture run: remembers the phase and, once centred or fixed, the position.
void videoModeMemorySave(screen_t* s);
// Auto-phase found the phase of the current mode.
void videoModeMemoryStorePhase(int phase);
// The table (tests): entry i, the current one's index (-1 none), and a reset.
const modeMemory_t& videoModeMemoryEntry(int i);
int videoModeMemoryCurrent();
void videoModeMemoryReset();
// The clock of last use (seconds); tests replace it.
extern uint32_t (*videoModeMemoryClock)();
