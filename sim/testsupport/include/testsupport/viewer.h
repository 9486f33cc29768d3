// The tests' VNC viewer: a real libvncclient client whose own thread reads
// what the server sends (so a session never blocks on a full socket), with
// the frame it paints readable from the test's thread.
#pragma once
#include <rfb/rfbclient.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ViewerOptions {
  std::string password;             // for VNC authentication, when the server asks
  const char* encodings = nullptr;  // libvncclient's own list when null
  // The pixel format the viewer asks for; libvncclient's 32-bit one when null.
  const rfbPixelFormat* format = nullptr;
  bool newFBSize = true;  // takes the server's size announcements
  // Asks for the next update after each one, as an interactive viewer does;
  // otherwise the viewer asks once, for the whole frame.
  bool askEachUpdate = true;
  // A byte the frame is filled with before the first update, or -1.
  int fill = -1;
  // Key and pointer events leave at once (TCP_NODELAY), as on a socket
  // libvncclient connects itself.
  bool noDelay = true;
};

class Viewer {
 public:
  Viewer() = default;
  // Shakes hands over the connected socket fd (taking it over in any case),
  // asks for the whole frame and starts reading. False when fd < 0 or the
  // handshake or authentication fails. Once per viewer.
  bool start(int fd, const ViewerOptions& o = {});
  // A started viewer, or nullptr when start fails.
  static std::unique_ptr<Viewer> connect(int fd, const ViewerOptions& o = {});
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void key(uint32_t keysym, bool down);
  void tap(uint32_t keysym);
  void pointer(int x, int y, int buttons);
  void click(int x, int y);  // button 1 pressed and released at x,y
  void cut(const std::string& text);

  // Says it is done (end of its stream) and reads what the server still
  // sends until the server closes (at most 10 s): the session ends because
  // its viewer went, not because a write to it failed. Reading stops.
  void leave();

  // True once reading failed (protocol error or the server closed).
  bool failed();
  int width();
  int height();
  rfbPixelFormat format();
  // Runs f on the frame as last painted (width, height, pixels of the format
  // asked for, row after row), with the reading thread held off.
  void withFrame(const std::function<void(int w, int h, const uint8_t* pixels)>& f);
  // A block of a 32-bit frame, row after row.
  std::vector<uint32_t> block(int x, int y, int w, int h);

 private:
  void run();
  void stopReading();
  static char* askedPassword(rfbClient* c);

  rfbClient* c_ = nullptr;
  std::string password_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // the client's state and frame, against the reading thread
  bool failed_ = false;
};

}  // namespace testsupport
