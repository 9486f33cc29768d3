// Pictures of the host's screen for the web pages, from the remote-console
// server's snapshot socket, with cache files shared by concurrent requests;
// and the request that makes the server connect a viewer out to a host.
#pragma once
#include <string>

// The sockets' paths, the request byte and the connect-back record: common/channels.h.
inline constexpr const char* SNAP_CACHE_FORMAT = "/var/snap_%d.%s";
inline constexpr int SNAP_WAIT_PASSES = 120;

// The whole answer for "snapshot.png" (query: scale, refresh, format). 0, or
// -1 when the image could not be produced (a 503 answer has been sent).
int makepngGenerate();
// Asks the server for the image (request byte 'B' for BMP, else the scale)
// and copies it to fd. 0, or -1 when the server cannot be reached.
int writePNGImage(int fd, int scale, char format);
// Answers with an image file (fatal when it cannot be opened or is shorter
// than 10 bytes).
void sendPNGFromDisk(const char* path, int refresh, char format);

// The connect-back request "host[:port]" (port 5500 by default), waiting for
// the server's answer: 0 once the server made the connection, or -1 with a
// message for the user in `error` (refused request, failed connection, or no
// answer from the server).
int vncCallback(const char* destination, std::string& error);
