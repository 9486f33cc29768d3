// The tests' libvncclient viewer: the handshake over a socket the test
// connected, and the thread that reads the server's messages.
#include "testsupport/viewer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {
void quiet(const char*, ...) {}
// The key under which the client data names its Viewer.
const int viewerTag = 0;
}  // namespace

char* Viewer::askedPassword(rfbClient* c) {
  const auto* v = static_cast<const Viewer*>(rfbClientGetClientData(c, const_cast<int*>(&viewerTag)));
  return strdup(v ? v->password_.c_str() : "");
}

std::unique_ptr<Viewer> Viewer::connect(int fd, const ViewerOptions& o) {
  auto v = std::make_unique<Viewer>();
  if (!v->start(fd, o)) return nullptr;
  return v;
}

bool Viewer::start(int fd, const ViewerOptions& o) {
  if (fd < 0) return false;
  if (c_) {
    close(fd);
    return false;
  }
  rfbClientLog = rfbClientErr = quiet;
  password_ = o.password;
  rfbClient* c = c_ = rfbGetClient(8, 3, 4);
  c->sock = fd;
  // The socket is the test's: no connecting, and no complaint when the
  // server closes it during the handshake.
  c->listenSpecified = TRUE;
  c->canHandleNewFBSize = o.newFBSize ? TRUE : FALSE;
  if (o.encodings) c->appData.encodingsString = o.encodings;
  rfbClientSetClientData(c, const_cast<int*>(&viewerTag), this);
  c->GetPassword = askedPassword;
  if (o.noDelay) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (!InitialiseRFBConnection(c)) return false;
  c->width = c->si.framebufferWidth;
  c->height = c->si.framebufferHeight;
  if (o.format) {
    c->format = *o.format;
    c->format.trueColour = 1;
  }
  if (o.askEachUpdate)
    c->FinishedFrameBufferUpdate = [](rfbClient* cl) { SendIncrementalFramebufferUpdateRequest(cl); };
  if (!c->MallocFrameBuffer(c)) return false;
  if (o.fill >= 0)
    memset(c->frameBuffer, o.fill, static_cast<size_t>(c->width) * c->height * (c->format.bitsPerPixel / 8));
  if (!SetFormatAndEncodings(c) || !SendFramebufferUpdateRequest(c, 0, 0, c->width, c->height, FALSE)) return false;
  reader_ = std::thread([this] { run(); });
  return true;
}

Viewer::~Viewer() {
  stopReading();
  if (c_) {
    free(c_->frameBuffer);  // the application's (libvncclient's default allocator), not the client's
    c_->frameBuffer = nullptr;
    rfbClientCleanup(c_);  // closes the socket
  }
}

void Viewer::run() {
  while (!stop_) {
    // Bytes libvncclient already read are not in the socket any more.
    const int n = c_->buffered > 0 ? 1 : WaitForMessage(c_, 20000);
    if (n < 0) return;
    if (n == 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (!HandleRFBServerMessage(c_)) {
      failed_ = true;
      return;
    }
  }
}

void Viewer::stopReading() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

// Every message goes out under the lock the reading thread holds while it
// handles a server message: that thread sends update requests of its own, and
// a cut text is written in two pieces (header, then text), so a request could
// otherwise land between them and the unit would read text as messages.
void Viewer::key(uint32_t keysym, bool down) {
  std::lock_guard<std::mutex> lock(mu_);
  SendKeyEvent(c_, keysym, down ? TRUE : FALSE);
}
void Viewer::tap(uint32_t keysym) { key(keysym, true), key(keysym, false); }
void Viewer::pointer(int x, int y, int buttons) {
  std::lock_guard<std::mutex> lock(mu_);
  SendPointerEvent(c_, x, y, buttons);
}
void Viewer::click(int x, int y) { pointer(x, y, 0), pointer(x, y, 1), pointer(x, y, 0); }
void Viewer::cut(const std::string& text) {
  std::string copy = text;  // libvncclient takes a non-const buffer
  std::lock_guard<std::mutex> lock(mu_);
  SendClientCutText(c_, copy.data(), static_cast<int>(copy.size()));
}

void Viewer::leave() {
  stopReading();
  shutdown(c_->sock, SHUT_WR);
  timeval limit{10, 0};
  setsockopt(c_->sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char sink[4096];
  while (recv(c_->sock, sink, sizeof sink, 0) > 0) {
  }
}

bool Viewer::failed() {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

int Viewer::width() {
  std::lock_guard<std::mutex> lock(mu_);
  return c_->width;
}

int Viewer::height() {
  std::lock_guard<std::mutex> lock(mu_);
  return c_->height;
}

rfbPixelFormat Viewer::format() {
  std::lock_guard<std::mutex> lock(mu_);
  return c_->format;
}

void Viewer::withFrame(const std::function<void(int w, int h, const uint8_t* pixels)>& f) {
  std::lock_guard<std::mutex> lock(mu_);
  f(c_->width, c_->height, c_->frameBuffer);
}

std::vector<uint32_t> Viewer::block(int x, int y, int w, int h) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint32_t> out;
  const auto* fb = reinterpret_cast<const uint32_t*>(c_->frameBuffer);
  for (int j = y; j < y + h; j++)
    for (int i = x; i < x + w; i++) out.push_back(fb[j * c_->width + i]);
  return out;
}

}  // namespace testsupport
