// The server's listening ports: viewer ports on the LAN, WAN, loopback and PPP
// addresses at full size and scaled, and the two local request sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/mux.h"
#include "common/tf.h"
#include "hw/oem.h"
#include "rfbs/server.h"

listenPort_t allPorts[MAX_PORTS];
int numPorts = 0;

namespace {
constexpr uint32_t PPP_ADDRESS = 0x63636363;  // 99.99.99.99

void addPort(int fd, int scale, uint32_t kind) {
  if (fd < 0) return;
  my_assert(numPorts < MAX_PORTS);
  allPorts[numPorts++] = listenPort_t{fd, scale, kind};
}
}  // namespace

int setupSocket(int port, int kind) {
  uint32_t address = 0;
  const char* label = "";
  switch (kind) {
    case SOCKET_LOOPBACK: address = INADDR_LOOPBACK, label = "127.0.0.1"; break;
    case SOCKET_LAN: address = oemGetEth0Addr(), label = "eth0/br0"; break;
    case SOCKET_WAN: address = cfgGetN("ip2"), label = "eth1"; break;
    case SOCKET_PPP: address = PPP_ADDRESS, label = "PPP"; break;
    default: __my_assert("switch", __FILE__, __func__, __LINE__);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) _pdie("setupSocket", "socket %d", port);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    if (kind == SOCKET_PPP) return close(fd), -1;
    _pdie("setupSocket", "bind %s:%d", label, port);
  }
  if (listen(fd, 1) < 0) {
    if (kind == SOCKET_PPP) return close(fd), -1;
    _pdie("setupSocket", "listen %s:%d", label, port);
  }
  return fd;
}

void mainBuildPorts() {
  numPorts = 0;
  const uint16_t vncPort = static_cast<uint16_t>(cfgGetN("vncPort"));
  uint16_t wanPort = static_cast<uint16_t>(cfgGetN("vnc2Port"));
  const uint32_t sizes = cfgGetN("vncSizes");
  if (!hasEthernetOption || cfgGetN("bridgeEnable") != 0) wanPort = 0;

  if (vncPort) addPort(setupSocket(vncPort, SOCKET_LAN), 0, 0);
  if (wanPort) addPort(setupSocket(wanPort, SOCKET_WAN), 0, 0);
  addPort(setupSocket(LOCAL_PORT, SOCKET_LOOPBACK), 0, 0);
  if (cfgGetN("pppEnable")) addPort(setupSocket(LOCAL_PORT, SOCKET_PPP), 0, 0);
  int n = 0;
  for (int i = 0; i < 4; i++) {
    if (!(sizes & (1u << i))) continue;
    n++;
    const int scale = 2 << i;
    if (vncPort) addPort(setupSocket(vncPort + n, SOCKET_LAN), scale, 0);
    if (wanPort) addPort(setupSocket(wanPort + n, SOCKET_WAN), scale, 0);
    addPort(setupSocket(LOCAL_PORT + n, SOCKET_LOOPBACK), scale, 0);
  }
  // A socket that cannot be made means no snapshots or connect-backs; the
  // viewers are still served.
  // Only the unit's own programs may ask for pictures or connections: the
  // sockets are made 0600.
  const mode_t oldMask = umask(0177);
  addPort(unixPipeSetup(SNAPSHOT_SOCKET), 0, PORT_SNAPSHOT);
  addPort(unixPipeSetup(CALLBACK_SOCKET), 0, PORT_CALLBACK);
  umask(oldMask);
  my_assert(numPorts < MAX_PORTS);
}
