// One benchmark viewer: connects with libvncclient, asks for one encoding in
// 32-bit true colour, and after a warm-up counts full frames (every pixel of
// the picture area updated since the last full frame) and the bytes it
// received, and the FramebufferUpdates it took (each answers one request, so
// updates per frame are the round trips a frame costs). Prints
// "frames=N seconds=S bytes=B updates=U". Used by e2e_fps.sh; never run by
// the tests.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Coverage {
  int width = 0, height = 0;
  std::vector<uint8_t> seen;
  long left = 0;
  long frames = 0;
  bool counting = false;
  std::chrono::steady_clock::time_point lastFull{};  // counted or not

  void reset() {
    std::fill(seen.begin(), seen.end(), 0);
    left = static_cast<long>(width) * height;
  }
  void mark(int x, int y, int w, int h) {
    const int x1 = std::min(x + w, width), y1 = std::min(y + h, height);
    for (int r = std::max(y, 0); r < y1; r++)
      for (int c = std::max(x, 0); c < x1; c++) {
        uint8_t& s = seen[static_cast<size_t>(r) * width + c];
        left -= !s;
        s = 1;
      }
    if (left == 0) {
      if (counting) frames++;
      lastFull = std::chrono::steady_clock::now();
      reset();
    }
  }
};

Coverage coverage;
long updates = 0;  // counted with the frames

void quiet(const char*, ...) {}

void gotUpdate(rfbClient*, int x, int y, int w, int h) { coverage.mark(x, y, w, h); }

void finishedUpdate(rfbClient*) { updates += coverage.counting; }

uint64_t bytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s HOST:PORT ENCODING WARMUP_S SECONDS WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const std::string server = argv[1];
  const double warmup = atof(argv[3]), seconds = atof(argv[4]);
  coverage.width = atoi(argv[5]);
  coverage.height = atoi(argv[6]);
  coverage.seen.resize(static_cast<size_t>(coverage.width) * coverage.height);
  coverage.reset();

  rfbClientLog = rfbClientErr = quiet;
  rfbClient* cl = rfbGetClient(8, 3, 4);  // 32-bit true colour
  cl->appData.encodingsString = argv[2];
  cl->appData.compressLevel = 5;
  cl->GotFrameBufferUpdate = gotUpdate;
  cl->FinishedFrameBufferUpdate = finishedUpdate;
  const size_t colon = server.rfind(':');
  cl->serverHost = strdup(server.substr(0, colon).c_str());
  cl->serverPort = atoi(server.substr(colon + 1).c_str());
  if (!rfbInitClient(cl, nullptr, nullptr)) {
    fprintf(stderr, "e2e_viewer: cannot connect to %s\n", server.c_str());
    return 1;
  }
  // The unit greets a full-size view with a window over the middle of the
  // picture, closed by a click on it, as a person does; until then no frame
  // is complete. The count starts after the warm-up once a full frame came
  // within the last second; until then the middle is clicked again each
  // second (the first click may have come before the window). A click that
  // is not needed is never sent: the unit answers one from a viewer without
  // control with a notice over the middle for 4 s, which would hold the
  // frames back. x11vnc gets the same clicks.
  const auto clickMiddle = [cl] {
    SendPointerEvent(cl, cl->width / 2, cl->height / 2, 1);
    SendPointerEvent(cl, cl->width / 2, cl->height / 2, 0);
  };
  using namespace std::chrono_literals;
  clickMiddle();
  const auto start = Clock::now();
  auto lastClick = start;
  const auto measureFrom = start + std::chrono::duration<double>(warmup);
  const auto giveUp = measureFrom + 30s;
  auto until = Clock::time_point::max();
  uint64_t bytesAtStart = 0;
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) break;
    if (!coverage.counting && now >= measureFrom) {
      if (now - coverage.lastFull < 1s) {
        coverage.counting = true;
        until = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        bytesAtStart = bytesReceived(cl->sock);
      } else if (now >= giveUp) {
        fprintf(stderr, "e2e_viewer: no full frame from %s for 30 s after the warm-up\n", server.c_str());
        return 1;
      } else if (now - lastClick >= 1s) {
        clickMiddle();
        lastClick = now;
      }
    }
    const int n = WaitForMessage(cl, 50000);
    if (n < 0) break;
    if (n > 0 && !HandleRFBServerMessage(cl)) {
      fprintf(stderr, "e2e_viewer: the server closed the connection\n");
      return 1;
    }
  }
  const uint64_t bytes = bytesReceived(cl->sock) - bytesAtStart;
  printf("frames=%ld seconds=%.3f bytes=%llu updates=%ld\n", coverage.frames, seconds,
         static_cast<unsigned long long>(bytes), updates);
  rfbClientCleanup(cl);
  return 0;
}
