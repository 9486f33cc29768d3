// One line of text in a font face: the process's faces, layout with kerning,
// grey coverage rendering into an 8-bit buffer, and the line's metrics.
#pragma once
#include <cstdint>

// A laid-out line (made by typeStart, freed by typeDone).
struct type_t;

// Number of face slots; slot 0 holds "/etc/small.font", slot 1 stays empty.
inline constexpr int TYPE_FACES = 2;

// Starts FreeType and loads slot 0. Failure ends the process. Calling it
// again once the face is loaded does nothing.
void typeSetup();

// Lays out text (taken as bytes, never as a format) in face faceNum at *size
// pixels. A fixed-size face uses its first strike and stores that strike's
// height in *size. Returns 0, or -1 for an empty text or when memory runs out.
// A missing text, a bad face number or an empty slot end the process.
int typeStart(type_t** record, int faceNum, int* size, const char* msg);

// Adds the glyph coverage (0 none .. 255 full, saturating) into an 8-bit
// buffer of width x height with the line's top-left at x,y. A glyph that would
// cross the right edge is left out whole; everything else is cut to the buffer
// on all four sides. Returns 0.
int typeRender(type_t* record, uint8_t* buffer, int width, int height, int x, int y);

// Frees the layout and clears the pointer (a null record is ignored).
void typeDone(type_t** record);

// Metrics in pixels.
int typeWidth(const type_t* record);      // ink box width
int typeHeight(const type_t* record);     // line height of the size
int typeAscent(const type_t* record);     // baseline distance from the top
int typeHeightMin(const type_t* record);  // min(ink height, line height)
int typeHeightMax(const type_t* record);  // max(ink height, line height)
// Number of glyphs laid out (characters whose glyph failed are left out).
int typeCount(const type_t* record);
