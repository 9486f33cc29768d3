// Side by side: the same frames through libvncserver's encoders and ours,
// each writing into a socketpair drained by a reader thread. Prints MB/s
// (per 16-bit capture pixel byte), bytes per frame, and our/their ratios
// for Raw, RRE, Hextile and Zlib with a 32-bit, a 16-bit and a BGR233
// viewer.
//
// Both sides encode the frame as 16-row strips, the rectangles a session
// sends for changed tile rows, and each side's output goes through a socket
// drained by the same kind of reader. Times are the best of several batches,
// the two sides' batches interleaved, so that load from other processes
// hits both alike.
//
// RRE: our session sends RRE only for one-colour fills (no pixels are read);
// the "RRE" row compares the generic RRE encoders of the encoder table on
// the frame, the "RREfill" row what each side does to paint the whole frame
// in one colour: our fill against their RRE encoder over a framebuffer of
// that colour.
//
// Two timings: "sock", through the drained socketpairs (what a session
// pays, the kernel's copies included), and "enc", the same calls with both
// sides' descriptors pointing at /dev/null (encoding and the write calls
// only). Bytes come from the socket run.
//
// Usage: rfbs_enc_vs_libvncserver [encoding [frame]] (names as printed).
#include <fcntl.h>
#include <rfb/rfb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "enc_frames.h"
#include "rfbs/encode.h"

namespace {

struct drain_t {
  int fd;
  std::atomic<size_t> bytes{0};
  std::atomic<bool> stop{false};
  std::thread t;
  explicit drain_t(int f) : fd(f) {
    t = std::thread([this] {
      static uint8_t buf[1 << 16];
      while (!stop) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        bytes += static_cast<size_t>(n);
      }
    });
  }
  // Waits until everything written so far has been read.
  size_t settle() {
    for (;;) {
      int pending = 0;
      ioctl(fd, FIONREAD, &pending);
      size_t before = bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (pending == 0 && bytes == before) return bytes;
    }
  }
  ~drain_t() {
    stop = true;
    shutdown(fd, SHUT_RDWR);
    t.join();
    close(fd);
  }
};

struct viewer_t {
  const char* name;
  int bpp, depth, rm, gm, bm, rs, gs, bs;
};
constexpr viewer_t viewers[] = {{"rgb888", 32, 24, 255, 255, 255, 16, 8, 0},
                                {"rgb565", 16, 16, 31, 63, 31, 11, 5, 0},
                                {"bgr233", 8, 8, 7, 7, 3, 0, 3, 6}};

struct encoding_t {
  const char* name;
  int32_t ours;
  rfbBool (*theirs)(rfbClientPtr, int, int, int, int);
};
constexpr encoding_t encodings[] = {
    {"Raw", RFB_ENCODING_RAW, rfbSendRectEncodingRaw},
    {"RRE", RFB_ENCODING_RRE, rfbSendRectEncodingRRE},
    {"Hextile", RFB_ENCODING_HEXTILE, rfbSendRectEncodingHextile},
    {"Zlib", RFB_ENCODING_ZLIB, rfbSendRectEncodingZlib},
    {"RREfill", RFB_ENCODING_RRE, rfbSendRectEncodingRRE},
};

// Best time of one call of a and of b: batches of at least 30 ms, the two
// sides alternating, 7 batches each.
std::pair<double, double> bestOf(const std::function<void()>& a, const std::function<void()>& b) {
  auto batch = [](const std::function<void()>& once) {
    auto t0 = std::chrono::steady_clock::now();
    int runs = 0;
    double s = 0;
    do {
      once();
      runs++;
      s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (runs < 2 || s < 0.03);
    return s / runs;
  };
  double ba = 1e9, bb = 1e9;
  for (int i = 0; i < 7; i++) {
    ba = std::min(ba, batch(a));
    bb = std::min(bb, batch(b));
  }
  return {ba, bb};
}

void quiet(const char*, ...) {}

} // namespace

int main(int argc, char** argv) {
  const char* onlyEncoding = argc > 1 ? argv[1] : nullptr;
  const char* onlyFrame = argc > 2 ? argv[2] : nullptr;
  rfbLog = quiet;
  rfbErr = quiet;
  const int devNull = open("/dev/null", O_WRONLY);
  std::printf("%-8s %-9s %-10s %-7s %9s %9s %6s %9s %9s %6s %10s %10s %6s\n", "enc", "frame", "size", "viewer",
              "sock ours", "sock lvs", "x", "enc ours", "enc lvs", "x", "ours B/fr", "lvs B/fr", "bytes");
  for (auto sz : {std::pair{1024, 768}, std::pair{1280, 1024}})
    for (FrameKind k : {FrameKind::Text, FrameKind::Gradient, FrameKind::Photo, FrameKind::Solid}) {
      if (onlyFrame && std::strcmp(onlyFrame, frameKindName(k)) != 0) continue;
      const int w = sz.first, h = sz.second;
      benchFrame_t f = makeBenchFrame(k, w, h);
      for (const viewer_t& v : viewers)
        for (const encoding_t& e : encodings) {
          if (onlyEncoding && std::strcmp(onlyEncoding, e.name) != 0) continue;
          const bool fill = std::strcmp(e.name, "RREfill") == 0;
          if (fill && k != FrameKind::Solid) continue; // one fill row per size and viewer
          // The fill paints 0x27 (BGR233); their framebuffer holds that colour.
          std::vector<uint8_t> fillFrame;
          if (fill) {
            const uint16_t px = bgr565((0x27 & 7) << 5 | 0x10, ((0x27 >> 3) & 7) << 5 | 0x10, (0x27 & 0xC0) | 0x20);
            fillFrame.resize(static_cast<size_t>(w) * h * 2);
            for (size_t i = 0; i < fillFrame.size(); i += 2) {
              fillFrame[i] = static_cast<uint8_t>(px);
              fillFrame[i + 1] = static_cast<uint8_t>(px >> 8);
            }
          }
          // libvncserver: a 16-bit server in the capture's layout, one client.
          int noArgs = 0;
          rfbScreenInfoPtr screen = rfbGetScreen(&noArgs, nullptr, w, h, 5, 3, 2);
          screen->serverFormat.redMax = 31;
          screen->serverFormat.greenMax = 63;
          screen->serverFormat.blueMax = 31;
          screen->serverFormat.redShift = 0;
          screen->serverFormat.greenShift = 5;
          screen->serverFormat.blueShift = 11;
          screen->serverFormat.bigEndian = 0;
          screen->serverFormat.depth = 16;
          screen->frameBuffer = reinterpret_cast<char*>(fill ? fillFrame.data() : f.px.data());
          screen->cursor = nullptr;
          int sv[2];
          socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
          drain_t theirDrain(sv[1]);
          rfbClientPtr cl = rfbNewClient(screen, sv[0]);
          cl->state = rfbClientRec::RFB_NORMAL;
          cl->format = rfbPixelFormat{static_cast<uint8_t>(v.bpp), static_cast<uint8_t>(v.depth), 0, 1,
                                      static_cast<uint16_t>(v.rm), static_cast<uint16_t>(v.gm),
                                      static_cast<uint16_t>(v.bm), static_cast<uint8_t>(v.rs),
                                      static_cast<uint8_t>(v.gs), static_cast<uint8_t>(v.bs), 0, 0};
          rfbSetTranslateFunction(cl);
          cl->zlibCompressLevel = 5;
          size_t theirStart = theirDrain.settle();
          auto theirs = [&] {
            if (fill)
              e.theirs(cl, 0, 0, w, h);
            else
              for (int y = 0; y < h; y += 16) e.theirs(cl, 0, y, w, 16);
            rfbSendUpdateBuf(cl);
          };
          theirs();
          size_t theirBytes = theirDrain.settle() - theirStart;

          // Ours: 16-bit capture tiles, the same rectangles, the same kind of sink.
          pixelFormat_t pf{};
          pf.bitsPerPixel = v.bpp;
          pf.depth = v.depth;
          pf.redMax = v.rm;
          pf.greenMax = v.gm;
          pf.blueMax = v.bm;
          pf.redShift = v.rs;
          pf.greenShift = v.gs;
          pf.blueShift = v.bs;
          pixelFormatSetup(&pf);
          int ov[2];
          socketpair(AF_UNIX, SOCK_STREAM, 0, ov);
          drain_t ourDrain(ov[1]);
          encodeSession_t es;
          es.sink.ctx = &ov[0];
          es.sink.write = [](void* ctx, const iovec* iov, int n) {
            // One gathered write, resumed where a short write stopped.
            iovec left[8];
            for (int i = 0; i < n; i++) left[i] = iov[i];
            int i = 0;
            while (i < n) {
              ssize_t got = writev(*static_cast<int*>(ctx), left + i, n - i);
              if (got < 0) return -1;
              size_t m = static_cast<size_t>(got);
              while (i < n && m >= left[i].iov_len) m -= left[i++].iov_len;
              if (i < n) {
                left[i].iov_base = static_cast<uint8_t*>(left[i].iov_base) + m;
                left[i].iov_len -= m;
              }
            }
            return 0;
          };
          es.pf = &pf;
          es.sixteen = true;
          es.slowLink = true;
          es.rfbSupport = e.ours == RFB_ENCODING_ZLIB ? RFB_SUPPORT_ZLIB : 0;
          es.frameW = w;
          es.frameH = h;
          const pixelSource_t src = pixelSourceTiles(f.tiles.data(), MAX_TILE_X, w, h, true);
          auto ours = [&] {
            if (fill) {
              vncClearRect(&es, 0x27, 0, 0, w, h);
              return;
            }
            vbuf_t vb;
            vbufInit(&vb, &es);
            for (int y = 0; y < h; y += 16) encodeRect(&vb, e.ours, &src, {0, y, w, 16, 0, 0});
            vbufFlush(&vb);
          };
          ours();
          size_t ourBytes = ourDrain.settle();
          auto [ourS, theirS] = bestOf(ours, theirs);
          // The same again with both outputs discarded by the kernel at once.
          dup2(devNull, ov[0]);
          dup2(devNull, sv[0]);
          auto [ourEnc, theirEnc] = bestOf(ours, theirs);
          encodeSessionFree(&es);

          const double mb = static_cast<double>(w) * h * 2 / 1e6;
          std::printf("%-8s %-9s %4dx%-5d %-7s %9.0f %9.0f %6.2f %9.0f %9.0f %6.2f %10zu %10zu %6.2f\n", e.name,
                      fill ? "fill" : frameKindName(k), w, h, v.name, mb / ourS, mb / theirS, theirS / ourS,
                      mb / ourEnc, mb / theirEnc, theirEnc / ourEnc, ourBytes, theirBytes,
                      static_cast<double>(ourBytes) / static_cast<double>(theirBytes));
          std::fflush(stdout);
          rfbClientConnectionGone(cl);
          screen->frameBuffer = nullptr;
          rfbScreenCleanup(screen);
          close(ov[0]);
        }
    }
  close(devNull);
  return 0;
}
