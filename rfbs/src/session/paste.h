// Paste of the viewer's cut text into the host: the text is typed as key
// presses and releases, one transition every 20 ms (100 ms after Return),
// with Shift and AltGr pressed and released as each character needs.
#pragma once
#include <cstddef>
#include <cstdint>

struct vncClient_t;

inline constexpr int PASTE_STEP_MS = 20;
inline constexpr int PASTE_RETURN_MS = 100;

// New cut text: stops a running paste, releasing the key, Shift and AltGr
// it holds on the host, and keeps at most VNC_PASTE_MAX - 1 bytes of text.
void pasteSetText(vncClient_t* cl, const char* text, size_t len);
// The toolbar's paste: types the stored text. Nothing for an empty text; a
// view-only session gets the view-only notice and types nothing.
void pasteStart(vncClient_t* cl);
// One step of the paste, re-armed as a one-shot timer; null stops the paste
// and forgets its state (nothing is released).
void pasteStep(vncClient_t* cl);
// Whether a paste is running.
bool pasteRunning();
// The keysym a byte of cut text stands for.
uint32_t pasteKeysym(uint8_t ch);
