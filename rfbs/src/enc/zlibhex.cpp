// ZlibHex encoding (8): Hextile framing in which a tile may also be ZlibRaw
// (0x20: a 16-bit length and the tile's pixels through the connection's
// ZlibHex stream). The tile encoder in hextile.cpp decides per tile.
#include "encdetail.h"

int encodeZlibHex(vbuf_t* vb, const pixelSource_t* src, const encodeRect_t& r) {
  return hextileRect(vb, src, r, true, nullptr);
}
