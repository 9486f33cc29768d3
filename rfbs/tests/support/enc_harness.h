// Test peers for the encoders: a minimal RFB 3.3 server end over a socketpair
// that talks to a real libvncclient client running in a thread, and a strict
// decoder of FramebufferUpdate messages written from the protocol's
// definition (it also decodes ZlibHex, which libvncclient cannot).
#pragma once
#include <sys/uio.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rfbs/vbuf.h"

struct _rfbClient;

// A pixel format as it travels in ServerInit and SetPixelFormat.
struct wireFormat_t {
  int bpp, depth;
  bool bigEndian;
  int redMax, greenMax, blueMax;
  int redShift, greenShift, blueShift;
};

// Frame bytes in a viewer's format, top row first, no padding.
struct viewerFrame_t {
  int w = 0, h = 0, bpp = 0; // bytes per pixel
  std::vector<uint8_t> bytes;
  void reset(int width, int height, int bytesPerPixel) {
    w = width;
    h = height;
    bpp = bytesPerPixel;
    bytes.assign(static_cast<size_t>(w) * h * bpp, 0);
  }
  uint8_t* at(int x, int y) { return bytes.data() + (static_cast<size_t>(y) * w + x) * bpp; }
};

// Decodes FramebufferUpdate messages strictly: any rectangle outside the
// frame, any subrectangle outside its tile, a background or foreground used
// before it was given in the rectangle, unknown bits, short or trailing
// data is an error.
class StrictDecoder {
 public:
  StrictDecoder(int w, int h, int bytesPerPixel);
  ~StrictDecoder();
  // Decodes all messages in data; false with error() set on the first fault.
  bool decode(const uint8_t* data, size_t len);
  const std::string& error() const { return error_; }
  viewerFrame_t frame;
  int rects = 0, updates = 0;

 private:
  bool rect(const uint8_t*& p, const uint8_t* end);
  bool hextile(const uint8_t*& p, const uint8_t* end, int x, int y, int w, int h, bool zlibHex);
  bool inflateInto(z_stream* zs, bool& ready, const uint8_t* src, size_t len, uint8_t* dst, size_t want);
  bool fail(std::string why);
  z_stream zlib_{}, zlibRaw_{};
  bool zlibReady_ = false, zlibRawReady_ = false;
  std::string error_;
};

// One libvncclient viewer connected to the test through a socketpair.
class VncClientPeer {
 public:
  struct Options {
    int w = 0, h = 0;
    wireFormat_t serverFormat{};
    wireFormat_t clientFormat{};
    const char* encodings = "raw";
    bool remoteCursor = false;
    int compressLevel = -1;
  };
  VncClientPeer() = default;
  ~VncClientPeer();
  VncClientPeer(const VncClientPeer&) = delete;
  VncClientPeer& operator=(const VncClientPeer&) = delete;

  // The handshake, up to the client's first update request; reads the
  // client's SetPixelFormat and SetEncodings. False on any failure.
  bool start(const Options& o);
  // Sends bytes to the client (blocking); false when it is gone.
  bool send(const uint8_t* data, size_t len);
  // Waits until the client has finished n FramebufferUpdates in all.
  bool waitUpdates(int n, int timeoutMs = 5000);
  // The client's frame as viewerFrame_t bytes (valid after waitUpdates).
  viewerFrame_t frame();
  // A sink that sends everything to the client (waits and counts nothing).
  vbufSink_t sink();

  wireFormat_t requestedFormat{}; // from the client's SetPixelFormat
  std::vector<int32_t> encodings; // from the client's SetEncodings
  bool clientFailed = false;
  // Rich cursor as the client saw it.
  int cursorW = 0, cursorH = 0, cursorHotX = -1, cursorHotY = -1, cursorShapes = 0;
  std::vector<uint8_t> cursorSource, cursorMask;

 private:
  void clientMain();
  bool readExact(uint8_t* p, size_t n);
  bool readClientMessage();
  int fd_ = -1;
  int clientFd_ = -1;
  _rfbClient* client_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int finished_ = 0;
  bool stop_ = false;
  Options opts_{};
  friend struct VncClientPeerCallbacks;
};

// A sink that appends every message to a byte vector (and counts them).
struct captureSink_t {
  std::vector<uint8_t> bytes;
  int updates = 0;
  int waits = 0;
  vbufSink_t sink();
};
