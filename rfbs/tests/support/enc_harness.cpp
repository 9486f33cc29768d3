// Test peers for the encoders: a libvncclient viewer over a socketpair and a
// strict FramebufferUpdate decoder written from the RFB definitions.
#include "enc_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Wire fields are big-endian: bytes 0x01 0x90 give 0x0190, or 400. The bytes promote to int, where
// a 16-bit result always fits.
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  // Each byte is widened before its shift; a byte of 0x80 or more shifted left by 24 as a plain
  // int would run into the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Installed as the client library's log hook in start(), so its progress messages stay out of the
// test output.
void quietLog(const char*, ...) {}

} // namespace

// --- strict decoder -----------------------------------------------------------

StrictDecoder::StrictDecoder(int w, int h, int bytesPerPixel) { frame.reset(w, h, bytesPerPixel); }

// inflateEnd may only run on a stream that inflateInit set up, and the ready flags record that,
// since a stream is opened on first use.
StrictDecoder::~StrictDecoder() {
  if (zlibReady_) inflateEnd(&zlib_);
  if (zlibRawReady_) inflateEnd(&zlibRaw_);
}

// Keeps only the first reason, so an error that follows from an earlier one cannot hide the cause.
// It always returns false, which lets a caller record and leave in one statement.
bool StrictDecoder::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

// Inflates one block that must fill exactly `want` bytes. The stream outlives the call because its
// history carries over: later blocks may refer back to data from earlier rectangles, so blocks
// must arrive in the order they were compressed.
bool StrictDecoder::inflateInto(z_stream* zs, bool& ready, const uint8_t* src, size_t len, uint8_t* dst,
                                size_t want) {
  if (!ready) {
    *zs = z_stream{};
    if (inflateInit(zs) != Z_OK) return fail("inflateInit");
    ready = true;
  }
  zs->next_in = const_cast<Bytef*>(src);
  zs->avail_in = static_cast<uInt>(len);
  zs->next_out = dst;
  zs->avail_out = static_cast<uInt>(want);
  int rc = inflate(zs, Z_SYNC_FLUSH);
  // Z_STREAM_END counts as an error too, since the sender must keep its stream open between
  // rectangles. Z_BUF_ERROR is tolerated only when the output is already full.
  if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs->avail_out == 0)) return fail("inflate error " + std::to_string(rc));
  if (zs->avail_out != 0) return fail("compressed data short of the rectangle");
  if (zs->avail_in != 0) {
    // Only the end of a sync flush may remain; it must produce nothing.
    uint8_t extra[16];
    // Inflates what is left into a spare buffer. A single byte written lowers avail_out below 16,
    // and input still unread also fails, so both kinds of surplus are caught.
    zs->next_out = extra;
    zs->avail_out = sizeof extra;
    inflate(zs, Z_SYNC_FLUSH);
    if (zs->avail_out != sizeof extra || zs->avail_in != 0) return fail("compressed data longer than the rectangle");
  }
  return true;
}

// Takes any number of whole updates back to back; a message split across two calls is rejected.
// Empty input succeeds and counts nothing. On failure, rectangles decoded before the bad one stay
// drawn in the frame.
bool StrictDecoder::decode(const uint8_t* data, size_t len) {
  const uint8_t* p = data;
  const uint8_t* end = data + len;
  while (p < end) {
    if (end - p < 4) return fail("short update header");
    if (p[0] != 0) return fail("message type " + std::to_string(p[0]) + " is not FramebufferUpdate");
    // The header is a type byte, a padding byte and a 16-bit count, so 00 00 00 02 announces two
    // rectangles.
    int n = static_cast<int>(be16(p + 2));
    p += 4;
    if (n == 0) return fail("update without rectangles");
    for (int i = 0; i < n; i++)
      if (!rect(p, end)) return false;
    updates++;
  }
  return true;
}

// Moves the caller's p past exactly the bytes this rectangle used, which is how decode() finds the
// next one. No length prefixes the rectangle as a whole, so a miscount here would garble
// everything after it.
bool StrictDecoder::rect(const uint8_t*& p, const uint8_t* end) {
  if (end - p < 12) return fail("short rectangle header");
  const int x = static_cast<int>(be16(p)), y = static_cast<int>(be16(p + 2));
  const int w = static_cast<int>(be16(p + 4)), h = static_cast<int>(be16(p + 6));
  // Signed, because pseudo-encodings are negative numbers; they land in the default case and are
  // refused.
  const int32_t enc = static_cast<int32_t>(be32(p + 8));
  p += 12;
  rects++;
  const std::string where = " at " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
                            std::to_string(h) + " enc " + std::to_string(enc);
  if (w == 0 || h == 0) return fail("empty rectangle" + where);
  // Both terms are at most 65535, so the sums cannot overflow an int. The copies below rely on
  // this check to stay inside the frame.
  if (x + w > frame.w || y + h > frame.h) return fail("rectangle outside the frame" + where);
  const int B = frame.bpp;
  const size_t rowBytes = static_cast<size_t>(w) * B;
  switch (enc) {
    case 0: {
      if (static_cast<size_t>(end - p) < rowBytes * h) return fail("short Raw" + where);
      for (int r = 0; r < h; r++, p += rowBytes) std::memcpy(frame.at(x, y + r), p, rowBytes);
      return true;
    }
    case 1: {
      if (end - p < 4) return fail("short CopyRect");
      int sx = static_cast<int>(be16(p)), sy = static_cast<int>(be16(p + 2));
      p += 4;
      if (sx + w > frame.w || sy + h > frame.h) return fail("CopyRect source outside the frame" + where);
      // Source and target may overlap, so all rows are read before any is written. Copying three
      // rows from y=0 to y=1 directly would overwrite row 1 with row 0 and then copy that on to
      // row 2.
      std::vector<uint8_t> tmp(rowBytes * h);
      for (int r = 0; r < h; r++) std::memcpy(tmp.data() + r * rowBytes, frame.at(sx, sy + r), rowBytes);
      for (int r = 0; r < h; r++) std::memcpy(frame.at(x, y + r), tmp.data() + r * rowBytes, rowBytes);
      return true;
    }
    case 2: {
      if (end - p < 4 + B) return fail("short RRE" + where);
      // RRE is a subrectangle count and a background pixel, then one pixel and four 16-bit numbers
      // for each subrectangle. Later ones paint over earlier ones.
      uint32_t n = be32(p);
      const uint8_t* bg = p + 4;
      p += 4 + B;
      for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) std::memcpy(frame.at(x + c, y + r), bg, B);
      for (uint32_t i = 0; i < n; i++) {
        if (end - p < B + 8) return fail("short RRE subrectangle" + where);
        const uint8_t* px = p;
        int sx = static_cast<int>(be16(p + B)), sy = static_cast<int>(be16(p + B + 2));
        int sw = static_cast<int>(be16(p + B + 4)), sh = static_cast<int>(be16(p + B + 6));
        p += B + 8;
        // Subrectangle positions count from the corner of the rectangle, so they are checked
        // against w and h and shifted by x and y when drawn.
        if (sw == 0 || sh == 0 || sx + sw > w || sy + sh > h) return fail("RRE subrectangle outside" + where);
        for (int r = 0; r < sh; r++)
          for (int c = 0; c < sw; c++) std::memcpy(frame.at(x + sx + c, y + sy + r), px, B);
      }
      return true;
    }
    case 5:
    // Both encodings share one tile parser; the flag only decides whether the compressed Raw tile
    // is allowed.
    case 8: return hextile(p, end, x, y, w, h, enc == 8);
    case 6: {
      if (end - p < 4) return fail("short Zlib" + where);
      uint32_t n = be32(p);
      p += 4;
      if (static_cast<uint32_t>(end - p) < n) return fail("short Zlib data" + where);
      std::vector<uint8_t> raw(rowBytes * h);
      // The length covers compressed bytes only; the size after inflating must equal the
      // rectangle's raw size. inflateInto has already recorded the reason if it fails.
      if (!inflateInto(&zlib_, zlibReady_, p, n, raw.data(), raw.size())) return false;
      p += n;
      for (int r = 0; r < h; r++) std::memcpy(frame.at(x, y + r), raw.data() + r * rowBytes, rowBytes);
      return true;
    }
    default: return fail("unknown encoding" + where);
  }
}

// Walks the tiles left to right, then top to bottom, in frame coordinates. Like rect(), it leaves
// p just after the last byte used.
bool StrictDecoder::hextile(const uint8_t*& p, const uint8_t* end, int rx, int ry, int rw, int rh, bool zlibHex) {
  const int B = frame.bpp;
  // Background and foreground are defined only once a tile of this
  // rectangle gave them; a Raw tile leaves them as they were.
  bool haveBg = false, haveFg = false;
  // Room for pixels of up to four bytes, so the frame's bpp must not exceed 4.
  uint8_t bg[4], fg[4];
  for (int ty = ry; ty < ry + rh; ty += 16) {
    // Tiles at the right and bottom edges are cut to what remains: a rectangle 40 wide has tiles
    // of 16, 16 and 8.
    const int th = std::min(16, ry + rh - ty);
    for (int tx = rx; tx < rx + rw; tx += 16) {
      const int tw = std::min(16, rx + rw - tx);
      const std::string where = " in tile " + std::to_string(tx) + "," + std::to_string(ty);
      if (p >= end) return fail("short Hextile" + where);
      const uint8_t sub = *p++;
      const size_t rawBytes = static_cast<size_t>(tw) * th * B;
      if (sub & 1) {
        // The other bits would have no meaning beside Raw, so the decoder demands exactly 1
        // instead of ignoring them.
        if (sub != 1) return fail("Raw tile with other bits" + where);
        if (static_cast<size_t>(end - p) < rawBytes) return fail("short Raw tile" + where);
        for (int r = 0; r < th; r++) std::memcpy(frame.at(tx, ty + r), p + r * tw * B, static_cast<size_t>(tw) * B);
        p += rawBytes;
        continue;
      }
      if (sub & 0x20) {
        if (!zlibHex || sub != 0x20) return fail("ZlibRaw bit outside ZlibHex or with other bits" + where);
        if (end - p < 2) return fail("short ZlibRaw length" + where);
        size_t n = be16(p);
        p += 2;
        if (static_cast<size_t>(end - p) < n) return fail("short ZlibRaw data" + where);
        std::vector<uint8_t> raw(rawBytes);
        // Uses its own stream, apart from the one for Zlib rectangles, because each has a separate
        // compression history.
        if (!inflateInto(&zlibRaw_, zlibRawReady_, p, n, raw.data(), raw.size())) return false;
        p += n;
        for (int r = 0; r < th; r++)
          std::memcpy(frame.at(tx, ty + r), raw.data() + r * tw * B, static_cast<size_t>(tw) * B);
        continue;
      }
      if (sub & 0xC0) return fail("unknown subencoding bits" + where);
      if (sub & 2) {
        if (end - p < B) return fail("short background" + where);
        std::memcpy(bg, p, B);
        p += B;
        haveBg = true;
      }
      // Checked even if subrectangles would cover the tile, because the whole tile is filled with
      // the background first.
      if (!haveBg) return fail("background used before it was given in the rectangle" + where);
      if (sub & 4) {
        if (end - p < B) return fail("short foreground" + where);
        std::memcpy(fg, p, B);
        p += B;
        haveFg = true;
      }
      for (int r = 0; r < th; r++)
        for (int c = 0; c < tw; c++) std::memcpy(frame.at(tx + c, ty + r), bg, B);
      if (!(sub & 8)) {
        if (sub & 16) return fail("SubrectsColoured without AnySubrects" + where);
        continue;
      }
      if (p >= end) return fail("short subrectangle count" + where);
      // One byte, so at most 255 subrectangles; a count of zero is accepted and leaves the plain
      // background.
      int n = *p++;
      const bool coloured = sub & 16;
      if (!coloured && !haveFg) return fail("foreground used before it was given" + where);
      for (int i = 0; i < n; i++) {
        if (end - p < (coloured ? B : 0) + 2) return fail("short subrectangle" + where);
        const uint8_t* colour = fg;
        if (coloured) {
          colour = p;
          p += B;
        }
        // Positions and sizes are packed in nibbles, with sizes stored less one so that 16 fits.
        // Bytes 0x21 0x30 mean x 2, y 1, width 4, height 1.
        int sx = p[0] >> 4, sy = p[0] & 15, sw = (p[1] >> 4) + 1, sh = (p[1] & 15) + 1;
        p += 2;
        if (sx + sw > tw || sy + sh > th) return fail("subrectangle outside its tile" + where);
        for (int r = 0; r < sh; r++)
          for (int c = 0; c < sw; c++) std::memcpy(frame.at(tx + sx + c, ty + sy + r), colour, B);
      }
      // After coloured subrectangles the foreground is not relied upon.
      if (coloured) haveFg = false;
    }
  }
  return true;
}

// --- capture sink -------------------------------------------------------------

vbufSink_t captureSink_t::sink() {
  // The callbacks are lambdas without captures, as plain function pointers need, so the object
  // travels in ctx. It must outlive the sink and stay at the same address.
  vbufSink_t s;
  s.ctx = this;
  s.write = [](void* ctx, const iovec* iov, int count) {
    auto* self = static_cast<captureSink_t*>(ctx);
    for (int i = 0; i < count; i++) {
      auto* b = static_cast<const uint8_t*>(iov[i].iov_base);
      // The bytes are copied, so the writer may reuse its buffers once the call returns.
      self->bytes.insert(self->bytes.end(), b, b + iov[i].iov_len);
    }
    return 0;
  };
  s.waitRequest = [](void* ctx) { static_cast<captureSink_t*>(ctx)->waits++; };
  s.countUpdate = [](void* ctx) { static_cast<captureSink_t*>(ctx)->updates++; };
  return s;
}

// --- libvncclient peer --------------------------------------------------------

static int peerTag;

// Callbacks run on the client thread, inside HandleRFBServerMessage, while the test waits on its
// own thread. They therefore take mu_ before touching the peer's counters and cursor fields.
struct VncClientPeerCallbacks {
  // The address of peerTag is the lookup key; its value is never used. start() stores the peer
  // under the same key before the thread begins.
  static VncClientPeer* of(rfbClient* c) { return static_cast<VncClientPeer*>(rfbClientGetClientData(c, &peerTag)); }
  static void finished(rfbClient* c) {
    VncClientPeer* self = of(c);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->finished_++;
    self->cv_.notify_all();
  }
  static void cursor(rfbClient* c, int xhot, int yhot, int width, int height, int bytesPerPixel) {
    VncClientPeer* self = of(c);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->cursorShapes++;
    self->cursorHotX = xhot;
    self->cursorHotY = yhot;
    self->cursorW = width;
    self->cursorH = height;
    // The mask holds one byte per pixel, while the source holds bytesPerPixel for each.
    size_t n = static_cast<size_t>(width) * height;
    self->cursorSource.assign(c->rcSource, c->rcSource + n * bytesPerPixel);
    self->cursorMask.assign(c->rcMask, c->rcMask + n);
  }
};

// The order matters: stop_ is set first so that the lost connection is not reported as a failure,
// shutdown then wakes a blocked client, and only after the join may its memory be freed.
VncClientPeer::~VncClientPeer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (client_) {
    // The frame and the cursor shape belong to the application.
    std::free(client_->frameBuffer);
    std::free(client_->rcSource);
    std::free(client_->rcMask);
    client_->frameBuffer = nullptr;
    rfbClientCleanup(client_);
  }
  if (fd_ >= 0) close(fd_);
}

// The five seconds apply to each wait, not to the whole read. A timeout, an error and a closed
// connection all give false.
bool VncClientPeer::readExact(uint8_t* p, size_t n) {
  while (n) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t k = read(fd_, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads one client message; SetPixelFormat and SetEncodings are recorded.
bool VncClientPeer::readClientMessage() {
  uint8_t type;
  if (!readExact(&type, 1)) return false;
  uint8_t b[20];
  switch (type) {
    case 0:
      if (!readExact(b, 19)) return false;
      // The type byte is already gone and three padding bytes come first, so the pixel format
      // starts at b[3]. b[6], the true-colour flag, is skipped.
      requestedFormat = {b[3], b[4], b[5] != 0, static_cast<int>(be16(b + 7)), static_cast<int>(be16(b + 9)),
                         static_cast<int>(be16(b + 11)), b[13], b[14], b[15]};
      return true;
    case 2: {
      if (!readExact(b, 3)) return false;
      int n = static_cast<int>(be16(b + 1));
      encodings.clear();
      for (int i = 0; i < n; i++) {
        if (!readExact(b, 4)) return false;
        encodings.push_back(static_cast<int32_t>(be32(b)));
      }
      return true;
    }
    // These messages have a fixed size and are read only to keep the stream aligned.
    case 3: return readExact(b, 9);
    case 4: return readExact(b, 7);
    case 5: return readExact(b, 5);
    case 6: {
      if (!readExact(b, 7)) return false;
      std::vector<uint8_t> text(be32(b + 3));
      return text.empty() || readExact(text.data(), text.size());
    }
    // An unknown type has an unknown length, so the next message could not be found.
    default: return false;
  }
}

// Body of the client thread. InitialiseRFBConnection blocks until start(), on the other end of the
// socket pair, has played the server's part of the handshake.
void VncClientPeer::clientMain() {
  rfbClient* c = client_;
  bool ok = InitialiseRFBConnection(c);
  if (ok) {
    // Set before MallocFrameBuffer, which sizes the frame from the width, height and format.
    c->width = c->si.framebufferWidth;
    c->height = c->si.framebufferHeight;
    const wireFormat_t& f = opts_.clientFormat;
    c->format.bitsPerPixel = static_cast<uint8_t>(f.bpp);
    c->format.depth = static_cast<uint8_t>(f.depth);
    c->format.bigEndian = f.bigEndian;
    c->format.trueColour = 1;
    c->format.redMax = static_cast<uint16_t>(f.redMax);
    c->format.greenMax = static_cast<uint16_t>(f.greenMax);
    c->format.blueMax = static_cast<uint16_t>(f.blueMax);
    c->format.redShift = static_cast<uint8_t>(f.redShift);
    c->format.greenShift = static_cast<uint8_t>(f.greenShift);
    c->format.blueShift = static_cast<uint8_t>(f.blueShift);
    // The full, non-incremental request goes last; start() takes its arrival as the sign that the
    // format and encodings have been sent.
    ok = c->MallocFrameBuffer(c) && SetFormatAndEncodings(c) &&
         SendFramebufferUpdateRequest(c, 0, 0, c->width, c->height, FALSE);
  }
  while (ok) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
    }
    // Messages already read into the client's buffer do not wake select().
    int n = c->buffered > 0 ? 1 : WaitForMessage(c, 50000);
    if (n < 0) break;
    if (n > 0 && !HandleRFBServerMessage(c)) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Any exit that was not asked for, a failed handshake included, counts as a failure, and the
  // notify releases waitUpdates early.
  if (!stop_) clientFailed = true;
  cv_.notify_all();
}

// Returns true once the client has sent its first update request, so requestedFormat and encodings
// are then filled in. After a false return the thread may still be running; the destructor ends
// it.
bool VncClientPeer::start(const Options& o) {
  opts_ = o;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  fd_ = sv[0];
  rfbClientLog = quietLog;
  client_ = rfbGetClient(8, 3, 4);
  client_->sock = sv[1];
  client_->listenSpecified = TRUE;
  // Only the pointer is stored, so the string must live at least until the client thread has sent
  // its encodings.
  client_->appData.encodingsString = o.encodings;
  client_->appData.useRemoteCursor = o.remoteCursor;
  // A negative level keeps the library's default.
  if (o.compressLevel >= 0) client_->appData.compressLevel = o.compressLevel;
  client_->FinishedFrameBufferUpdate = VncClientPeerCallbacks::finished;
  client_->GotCursorShape = VncClientPeerCallbacks::cursor;
  rfbClientSetClientData(client_, &peerTag, this);
  // Started only after the client is fully set up, since the thread uses those fields without a
  // lock.
  thread_ = std::thread([this] { clientMain(); });

  static const char version[] = "RFB 003.003\n";
  uint8_t buf[64];
  // Each reply is read in full before the next send, because send() throws away whatever the
  // client has written.
  if (!send(reinterpret_cast<const uint8_t*>(version), 12) || !readExact(buf, 12)) return false;
  if (std::memcmp(buf, "RFB 003.", 8) != 0) return false;
  // In protocol 3.3 the server dictates the security type as a 32-bit number, and 1 means none.
  // The single byte read back is the client's shared flag.
  const uint8_t none[4] = {0, 0, 0, 1};
  if (!send(none, 4) || !readExact(buf, 1)) return false;
  const wireFormat_t& f = o.serverFormat;
  static const char name[] = "encoder test";
  // 24 fixed bytes and the name without its terminating zero: 24 + 13 - 1 = 36 here. The name
  // length is the last of the fixed bytes.
  uint8_t init[24 + sizeof name - 1] = {static_cast<uint8_t>(o.w >> 8), static_cast<uint8_t>(o.w),
                                        static_cast<uint8_t>(o.h >> 8), static_cast<uint8_t>(o.h),
                                        static_cast<uint8_t>(f.bpp), static_cast<uint8_t>(f.depth),
                                        static_cast<uint8_t>(f.bigEndian), 1,
                                        static_cast<uint8_t>(f.redMax >> 8), static_cast<uint8_t>(f.redMax),
                                        static_cast<uint8_t>(f.greenMax >> 8), static_cast<uint8_t>(f.greenMax),
                                        static_cast<uint8_t>(f.blueMax >> 8), static_cast<uint8_t>(f.blueMax),
                                        static_cast<uint8_t>(f.redShift), static_cast<uint8_t>(f.greenShift),
                                        static_cast<uint8_t>(f.blueShift), 0, 0, 0, 0, 0, 0,
                                        static_cast<uint8_t>(sizeof name - 1)};
  std::memcpy(init + 24, name, sizeof name - 1);
  if (!send(init, sizeof init)) return false;
  // The client announces its format and encodings, then asks for the frame.
  requestedFormat = f;
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, 5000) <= 0) return false;
    uint8_t type;
    // Peeks, so that readClientMessage still finds the type byte while this loop learns which
    // message it was.
    if (recv(fd_, &type, 1, MSG_PEEK) != 1) return false;
    if (!readClientMessage()) return false;
    if (type == 3) return true;
  }
}

bool VncClientPeer::send(const uint8_t* data, size_t len) {
  while (len) {
    // Keep the client's side of the pair drained so neither end blocks.
    uint8_t sink[4096];
    // What is read here is discarded, so client messages sent after start() are not recorded.
    while (recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    pollfd pfd{fd_, POLLOUT, 0};
    if (poll(&pfd, 1, 5000) <= 0) return false;
    // May take only part of the data, and the loop sends the rest. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of SIGPIPE.
    ssize_t k = ::send(fd_, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k <= 0) return false;
    data += k;
    len -= static_cast<size_t>(k);
  }
  return true;
}

// n is the total since the start, not the number still to come: after waiting for 1, wait for 2 to
// see the next. A client failure ends the wait early, but the result is still true if the count
// was reached.
bool VncClientPeer::waitUpdates(int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished_ >= n || clientFailed; }) &&
         finished_ >= n;
}

// Copies without a lock, so call it once waitUpdates has seen the last update sent. Pixels are in
// the client's own format, which may differ from the server's.
viewerFrame_t VncClientPeer::frame() {
  viewerFrame_t f;
  f.reset(client_->width, client_->height, client_->format.bitsPerPixel / 8);
  std::memcpy(f.bytes.data(), client_->frameBuffer, f.bytes.size());
  return f;
}

// Sends encoder output straight to the live client. Only write is set, and it reports -1 as soon
// as one piece cannot be sent.
vbufSink_t VncClientPeer::sink() {
  vbufSink_t s;
  s.ctx = this;
  s.write = [](void* ctx, const iovec* iov, int count) {
    auto* self = static_cast<VncClientPeer*>(ctx);
    for (int i = 0; i < count; i++)
      if (!self->send(static_cast<const uint8_t*>(iov[i].iov_base), iov[i].iov_len)) return -1;
    return 0;
  };
  return s;
}
