// The /proc reading behind the peer checks, over a /proc tree made from the
// input: the kernel's tcp table, then the status and comm files of an SSH
// server process that holds sockets 3333 and 2222, then the unit's accounts
// file, cut at "\n--8<--\n". The tunnel lookup and the command channel's
// owner check read it for the connection 127.0.0.1:54321 -> 127.0.0.1:5900.
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/sessions.h"
#include "fuzz_util.h"
#include "rfb_start_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::unitRootOnce({"/etc", "/proc/net", "/proc/4242/fd"});
  static const std::string proc = [&] {
    fuzz::quietLog();
    const std::string p = root + "/proc";
    if (symlink("/bin/sshd", (p + "/4242/exe").c_str()) != 0 ||
        symlink("socket:[3333]", (p + "/4242/fd/3").c_str()) != 0 ||
        symlink("socket:[2222]", (p + "/4242/fd/4").c_str()) != 0)
      abort();
    return p;
  }();
  const auto part = fuzz::parts(data, size, "\n--8<--\n", 4);
  fuzz::writeFile(proc + "/net/tcp", part[0]);
  fuzz::writeFile(proc + "/4242/status", part[1]);
  fuzz::writeFile(proc + "/4242/comm", part[2]);
  fuzz::writeFile(root + "/etc/passwd", part[3]);

  constexpr uint32_t LOOPBACK = INADDR_LOOPBACK;
  uint32_t ip = 0;
  uint16_t port = 0;
  char user[TUNNEL_USER_MAX];
  if (tunnelSshPeer(proc.c_str(), LOOPBACK, 54321, &ip, &port, user) == 0 && ip == 0 && port == 0) abort();
  if (strnlen(user, sizeof user) == sizeof user) abort();
  char owner[32];
  const cmdPeerOwner_t who = cmdPeerOwner(proc.c_str(), LOOPBACK, 54321, LOOPBACK, 5900, owner);
  if (who != CMD_PEER_LOCAL && who != CMD_PEER_NONE && who != CMD_PEER_FORWARDER) abort();
  if (strnlen(owner, sizeof owner) == sizeof owner) abort();
  return 0;
}
