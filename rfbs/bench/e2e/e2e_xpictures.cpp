// Shows two pictures (binary PPM files) on the root window of an X display,
// alternating every given number of milliseconds, so that a VNC server on
// that display serves the same changing screen as the unit's host picture
// script. Used by e2e_fps.sh; never run by the tests.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB
};

bool loadPpm(const char* path, Picture* p) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> p->width >> p->height >> maxval;
  in.get();
  if (!in || magic != "P6" || maxval != 255) return false;
  std::vector<uint8_t> rgb(static_cast<size_t>(p->width) * p->height * 3);
  if (!in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()))) return false;
  p->pixels.resize(static_cast<size_t>(p->width) * p->height);
  for (size_t i = 0; i < p->pixels.size(); i++)
    p->pixels[i] = uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s A.ppm B.ppm PERIOD_MS (DISPLAY from the environment)\n", argv[0]);
    return 2;
  }
  Picture pics[2];
  for (int i = 0; i < 2; i++)
    if (!loadPpm(argv[1 + i], &pics[i])) {
      fprintf(stderr, "e2e_xpictures: %s is not a binary PPM of 8-bit channels\n", argv[1 + i]);
      return 1;
    }
  const auto period = std::chrono::milliseconds(atoi(argv[3]));
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    fprintf(stderr, "e2e_xpictures: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  GC gc = DefaultGC(d, screen);
  XImage* images[2];
  for (int i = 0; i < 2; i++)
    images[i] = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                             reinterpret_cast<char*>(pics[i].pixels.data()), static_cast<unsigned>(pics[i].width),
                             static_cast<unsigned>(pics[i].height), 32, 0);
  auto next = std::chrono::steady_clock::now();
  for (unsigned n = 0;; n++) {
    XPutImage(d, root, gc, images[n & 1], 0, 0, 0, 0, static_cast<unsigned>(pics[n & 1].width),
              static_cast<unsigned>(pics[n & 1].height));
    XSync(d, False);
    next += period;
    std::this_thread::sleep_until(next);
  }
}
