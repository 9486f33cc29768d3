// Asking the kernel about the unit's network interfaces. Under the simulator
// these are the sandbox's own interfaces (eth0 is a veth carrying the unit's
// MAC); an interface the sandbox did not create is absent, as on a board
// without it.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/util.h"
#include "hw/oem.h"

namespace {
int ask(const char* interface, unsigned long request, ifreq& answer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NETIF_NO_SOCKET;
  std::memset(&answer, 0, sizeof answer);
  strlcpy(answer.ifr_name, interface, sizeof answer.ifr_name);
  int rc = ::ioctl(fd, request, &answer);
  int error = errno;
  ::close(fd);
  errno = error;
  return rc < 0 ? NETIF_NO_ANSWER : 0;
}
}  // namespace

int netifHwAddr(const char* interface, uint8_t mac[6]) {
  ifreq answer;
  int rc = ask(interface, SIOCGIFHWADDR, answer);
  if (rc == 0) std::memcpy(mac, answer.ifr_hwaddr.sa_data, 6);
  return rc;
}

int netifIPv4Addr(const char* interface, uint32_t* hostOrder) {
  ifreq answer;
  int rc = ask(interface, SIOCGIFADDR, answer);
  if (rc == 0) {
    sockaddr_in address;
    std::memcpy(&address, &answer.ifr_addr, sizeof address);
    *hostOrder = ntohl(address.sin_addr.s_addr);
  }
  return rc;
}
