// Internals of the session start shared by its files: refusals, the slot
// release and the command channel's peer check.
#pragma once
#include <cstdint>

#include "rfbs/client.h"

// The RFB 3.3 connection-failed form: u32 0, u32 length, the reason.
void vncRefuse(vncClient_t* cl, const char* reason);
// Frees this process's slot (control bit, process id, session index).
void vncReleaseSlot(vncClient_t* cl);

// ---- command channel peer ----
// What owns the other end of a loopback connection.
enum cmdPeerOwner_t {
  CMD_PEER_LOCAL = 0,     // a local program of the unit
  CMD_PEER_NONE = 1,      // no local process holds the socket
  CMD_PEER_FORWARDER = 2, // the SSH server, the TLS front end or another forwarder
};
// The owner of the TCP socket whose local end is peerIp:peerPort and whose
// remote end is localIp:localPort, looked up in procRoot ("/proc", or a
// fixture tree in tests). name gets the owner's program name ("" when none).
cmdPeerOwner_t cmdPeerOwner(const char* procRoot, uint32_t peerIp, uint16_t peerPort, uint32_t localIp,
                            uint16_t localPort, char (&name)[32]);
// 0 when the connection on fd may use the command channel: the peer is
// 127.0.0.1, no tunnel traces it to a remote client and a local program that
// is not a forwarder holds its end. -1 otherwise.
int cmdPeerAllowed(int fd);
