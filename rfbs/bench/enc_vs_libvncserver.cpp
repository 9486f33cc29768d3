// Side by side: the same frames through libvncserver's encoders and ours,
// each writing into a socketpair drained by a reader thread. Prints MB/s
// (per 16-bit capture pixel byte), bytes per frame, and our/their ratios
// for Raw, RRE, Hextile and Zlib with a 32-bit and a 16-bit viewer.
#include <rfb/rfb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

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
  }
};

struct viewer_t {
  const char* name;
  int bpp, depth, rm, gm, bm, rs, gs, bs;
};
constexpr viewer_t viewers[] = {{"rgb888", 32, 24, 255, 255, 255, 16, 8, 0}, {"rgb565", 16, 16, 31, 63, 31, 11, 5, 0}};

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
};

double secondsOf(const std::function<void()>& once, int minRuns) {
  auto t0 = std::chrono::steady_clock::now();
  int runs = 0;
  double s = 0;
  do {
    once();
    runs++;
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (runs < minRuns || s < 0.3);
  return s / runs;
}

void quiet(const char*, ...) {}

} // namespace

int main() {
  rfbLog = quiet;
  rfbErr = quiet;
  std::printf("%-8s %-9s %-10s %-7s %10s %10s %7s %12s %12s %7s\n", "enc", "frame", "size", "viewer", "ours MB/s",
              "lvs MB/s", "x", "ours B/fr", "lvs B/fr", "bytes");
  for (auto sz : {std::pair{1024, 768}, std::pair{1280, 1024}})
    for (FrameKind k : {FrameKind::Text, FrameKind::Gradient, FrameKind::Photo, FrameKind::Solid}) {
      const int w = sz.first, h = sz.second;
      benchFrame_t f = makeBenchFrame(k, w, h);
      for (const viewer_t& v : viewers)
        for (const encoding_t& e : encodings) {
          // libvncserver: a 16-bit server in the capture's layout, one client.
          int argc = 0;
          rfbScreenInfoPtr screen = rfbGetScreen(&argc, nullptr, w, h, 5, 3, 2);
          screen->serverFormat.redMax = 31;
          screen->serverFormat.greenMax = 63;
          screen->serverFormat.blueMax = 31;
          screen->serverFormat.redShift = 0;
          screen->serverFormat.greenShift = 5;
          screen->serverFormat.blueShift = 11;
          screen->serverFormat.bigEndian = 0;
          screen->serverFormat.depth = 16;
          screen->frameBuffer = reinterpret_cast<char*>(f.px.data());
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
            for (int y = 0; y < h; y += 16) e.theirs(cl, 0, y, w, 16);
            rfbSendUpdateBuf(cl);
          };
          theirs();
          size_t theirBytes = theirDrain.settle() - theirStart;
          double theirS = secondsOf(theirs, 3);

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
            vbuf_t vb;
            vbufInit(&vb, &es);
            for (int y = 0; y < h; y += 16) encodeRect(&vb, e.ours, &src, {0, y, w, 16, 0, 0});
            vbufFlush(&vb);
          };
          ours();
          size_t ourBytes = ourDrain.settle();
          double ourS = secondsOf(ours, 3);
          encodeSessionFree(&es);

          const double mb = static_cast<double>(w) * h * 2 / 1e6;
          std::printf("%-8s %-9s %4dx%-5d %-7s %10.1f %10.1f %7.2f %12zu %12zu %7.2f\n", e.name, frameKindName(k), w,
                      h, v.name, mb / ourS, mb / theirS, theirS / ourS, ourBytes, theirBytes,
                      static_cast<double>(ourBytes) / static_cast<double>(theirBytes));
          std::fflush(stdout);
          rfbClientConnectionGone(cl);
          screen->frameBuffer = nullptr;
          rfbScreenCleanup(screen);
          close(ov[0]);
        }
    }
  return 0;
}
