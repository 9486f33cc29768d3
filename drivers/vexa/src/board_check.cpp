// Compiled with UNIT_BOARD: instantiates every call of the register-window
// accessor's board side. Nothing calls this; the object is never linked.
#include "vexa/regwin.h"

void vexaBoardAccessorCheck() {
  if (!regwinOpen(0)) return;
  uint8_t block[VEXA_TILE_BYTES];
  regReadBlock(VEXA_TILE_DATA0, block, sizeof block);
  regWrite32(VEXA_VIDEO0 + VIDEO_STATUS, regRead32(VEXA_VIDEO0 + VIDEO_STATUS));
  regWrite16(VEXA_VSYNC_WIDTH, regRead16(VEXA_VSYNC_WIDTH));
  regWrite8(VEXA_VIDEO0 + VIDEO_FPS, regRead8(VEXA_VIDEO0 + VIDEO_FPS));
}
