// The service pipe's server: one thread accepts connections (and opens or
// closes the socket as the service comes and goes), one thread per
// connection answers its requests in order.
#include "ipmimodel/ipmimodel.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "common/fileio.h"
#include "ipmimodel_internal.h"

namespace {
// Answers one-byte requests on a Unix stream socket from one shared state, S, which control
// commands can change while clients are connected. ipmiModelLoad opens the socket and starts
// acceptLoop, which gives each accepted connection a detached serveClient thread; that thread
// reads a request, gets the reply from answer and writes it. The mutex in S guards the mode, the
// counters and the client set, the condition variable announces changes, and a pipe wakes the
// acceptor from poll. Unloading has to end the acceptor and then the clients before S is deleted,
// because they use it until they finish.
constexpr int TEXT = 80;
constexpr int UNIT_TEXT = 24;
// A record is name, value and unit in fixed fields without separators: 80 + 80 + 24 = 184 bytes.
constexpr int RECORD = 2 * TEXT + UNIT_TEXT;
constexpr int DEFAULT_SENSORS = 8;

enum class serviceMode { Normal, Wrong, Absent };

struct service {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::string path;
  ipmiModelHooks hooks;
  serviceMode mode = serviceMode::Normal;
  int delayMs = 0;
  std::string failText;  // "" = no failure
  int count = DEFAULT_SENSORS;
  unsigned served = 0;
  unsigned accepted = 0;
  std::string powerLog;
  // Keyed by sensor number whatever the count is, so a sensor beyond the current count can be
  // named before it appears.
  std::map<int, std::pair<std::string, std::string>> renamed;  // sensor: name, value ("" = its own)
  std::set<int> clients;
  // Client threads are detached and cannot be joined; this count tells the unload when the last
  // one has finished with S.
  int liveClients = 0;
  bool listening = false;  // the acceptor's socket is open
  int wake[2] = {-1, -1};
  std::thread acceptor;
};
service* S = nullptr;

// The pipe does not block, so this may be called with the mutex held. If the pipe is full the
// write fails, but then a wake-up is already pending.
void poke() {
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(S->wake[1], &c, 1);
}

int listenOn(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit into sun_path.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // bind fails when the path exists, so a socket file left from an earlier run has to go first.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    // close may change errno, and the caller builds its message from the bind or listen error.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Cuts the text to size - 1 bytes and pads with NULs, so the field has a fixed length and ends in
// at least one NUL.
void putText(std::string& out, const std::string& text, size_t size) {
  std::string field = text.substr(0, size - 1);
  field.resize(size, '\0');
  out += field;
}

std::string record(int i, bool hostOn, unsigned tick) {
  ipmiReading r = ipmiSensorRead(i, hostOn, tick);
  if (auto it = S->renamed.find(i); it != S->renamed.end()) {
    if (!it->second.first.empty()) r.name = it->second.first;
    if (!it->second.second.empty()) r.value = it->second.second;
  }
  std::string out;
  putText(out, r.name, TEXT);
  putText(out, r.value, TEXT);
  putText(out, r.unit, UNIT_TEXT);
  return out;
}

// The answer to one request as the service stands now; "" = none. `fd` is
// read for a request's argument byte.
std::string answer(int fd, char request) {
  std::unique_lock lock(S->mu);
  if (S->delayMs > 0) {
    // The wait gives up the mutex, so other clients and commands go on during the delay, and an
    // unload ends it at once.
    S->cv.wait_for(lock, std::chrono::milliseconds(S->delayMs), [] { return S->stopping; });
    if (S->stopping) return "";
  }
  S->served++;
  const bool wrong = S->mode == serviceMode::Wrong;
  const int count = S->count;
  // The request counter serves as the tick, so readings vary from one request to the next while
  // all records of one answer share the same tick.
  const unsigned tick = S->served;
  // The hook runs with the mutex held, so it must not call ipmiModelCommand, which takes the same
  // mutex. Without a hook the host counts as on.
  const bool hostOn = S->hooks.hostOn ? S->hooks.hostOn() : true;
  switch (request) {
    case 'p':
      return "P";
    case 's': {
      std::string out;
      out += static_cast<char>(!S->failText.empty());
      // In wrong mode the status reply claims three sensors too many: 11 instead of 8.
      out += static_cast<char>(wrong ? count + 3 : count);
      if (wrong) out += std::string(TEXT, 'X');  // no terminating NUL
      else putText(out, S->failText.empty() ? "OK" : S->failText, TEXT);
      return out;
    }
    case 'k':
      return wrong ? "E" : "D";
    case 'a': {
      std::string out(1, static_cast<char>(count));
      for (int i = 0; i < count; i++) out += record(i, hostOn, tick);
      // With 8 sensors the full answer is 1 + 8 * 184 = 1473 bytes and the cut one 737, which ends
      // at a record boundary for an even count.
      if (wrong) out.resize(1 + count * RECORD / 2);  // cut short
      return out;
    }
    case 'g': {
      // The argument byte may be slow to come, and holding the mutex while reading it would stall
      // every other client and command.
      lock.unlock();
      unsigned char i = 0;
      if (read(fd, &i, 1) != 1) return "";
      lock.lock();
      if (wrong) return "";
      // A number past the count still gets a full-length record, all NULs, so the client's read of
      // 184 bytes completes.
      return i < count ? record(i, hostOn, tick) : std::string(RECORD, '\0');
    }
    case '1':
    case '0':
    case 'c':
    case 'r':
      // Wrong mode neither logs the request nor switches the host.
      if (wrong) return "E";
      S->powerLog += request;
      if (S->hooks.power) {
        // The hook is copied and then called without the mutex, so a slow power change does not
        // hold up the service.
        auto power = S->hooks.power;
        lock.unlock();
        power(request);
      }
      return "K";
    default:
      return "";
  }
}

void serveClient(int fd) {
  char request;
  while (read(fd, &request, 1) == 1) {
    const std::string out = answer(fd, request);
    if (!out.empty() && !writeAll(fd, out)) break;
  }
  // Removing the descriptor and closing it under one lock keeps dropClients from shutting down a
  // number that has already been reused.
  std::lock_guard lock(S->mu);
  S->clients.erase(fd);
  close(fd);
  if (--S->liveClients == 0) S->cv.notify_all();
}

// Ends every open connection (the client threads see end of file and go).
void dropClients() {
  // shutdown only wakes the blocked reads; each client thread still owns its descriptor and closes
  // it. The caller holds the mutex.
  for (int fd : S->clients) shutdown(fd, SHUT_RDWR);
}

void acceptLoop(int listenFd) {
  for (;;) {
    bool want;
    {
      std::lock_guard lock(S->mu);
      if (S->stopping) break;
      want = S->mode != serviceMode::Absent;
      // Repeated here because a connection may have been accepted after the command dropped the
      // others but before this loop saw the new mode.
      if (!want) dropClients();
    }
    if (want && listenFd < 0) listenFd = listenOn(S->path);
    if (!want && listenFd >= 0) {
      close(listenFd);
      unlink(S->path.c_str());
      listenFd = -1;
    }
    {
      std::lock_guard lock(S->mu);
      S->listening = listenFd >= 0;
    }
    S->cv.notify_all();
    pollfd p[2] = {{S->wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
    // If the socket is wanted but could not be opened, the loop tries again every 200 ms;
    // otherwise it sleeps until a connection or a poke.
    if (poll(p, listenFd >= 0 ? 2 : 1, want && listenFd < 0 ? 200 : -1) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      char drain[16];
      [[maybe_unused]] ssize_t n = read(S->wake[0], drain, sizeof drain);
    }
    if (listenFd >= 0 && (p[1].revents & POLLIN)) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(S->mu);
      S->clients.insert(fd);
      S->accepted++;
      S->liveClients++;
      std::thread(serveClient, fd).detach();
    }
  }
  if (listenFd >= 0) {
    close(listenFd);
    unlink(S->path.c_str());
  }
}

const char* modeName(serviceMode m) {
  switch (m) {
    case serviceMode::Normal: return "normal";
    case serviceMode::Wrong: return "wrong";
    case serviceMode::Absent: return "absent";
  }
  return "?";
}
}  // namespace

bool ipmiModelLoad(const std::string& root, ipmiModelHooks hooks, std::string* err) {
  if (S) ipmiModelUnload();
  auto* s = new service;
  s->path = root + "/var/ipsh-pipe";
  s->hooks = std::move(hooks);
  mkdir((root + "/var").c_str(), 0755);
  if (pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *err = std::string("pipe: ") + std::strerror(errno);
    delete s;
    return false;
  }
  // Listen now, so the service is there when loading returns.
  const int probe = listenOn(s->path);
  if (probe < 0) {
    *err = s->path + ": " + std::strerror(errno);
    close(s->wake[0]);
    close(s->wake[1]);
    delete s;
    return false;
  }
  // S must be set before the thread starts, since acceptLoop uses it at once.
  S = s;
  S->listening = true;
  S->acceptor = std::thread(acceptLoop, probe);
  return true;
}

void ipmiModelUnload() {
  if (!S) return;
  {
    std::lock_guard lock(S->mu);
    S->stopping = true;
    dropClients();
  }
  S->cv.notify_all();
  poke();
  // Only the acceptor adds clients, so after the join the number of live ones can only fall and
  // the wait below can end.
  S->acceptor.join();
  {
    std::unique_lock lock(S->mu);
    S->cv.wait(lock, [] { return S->liveClients == 0; });
  }
  close(S->wake[0]);
  close(S->wake[1]);
  delete S;
  S = nullptr;
}

bool ipmiModelCommand(const std::vector<std::string>& a, std::string& out) {
  if (!S) {
    out = "the IPMI service model is not loaded";
    return false;
  }
  const std::string& what = a.empty() ? std::string() : a[0];
  std::unique_lock lock(S->mu);
  if (what == "status") {
    out = "mode " + std::string(modeName(S->mode)) + "\ndelay " + std::to_string(S->delayMs) + " ms\nsensors " +
          std::to_string(S->count) + "\nfailure " + (S->failText.empty() ? "none" : S->failText) + "\nconnections " +
          std::to_string(S->clients.size()) + "\naccepted " + std::to_string(S->accepted) + "\nrequests " + std::to_string(S->served) + "\n";
    return true;
  }
  if (what == "power") {
    out = S->powerLog + "\n";
    return true;
  }
  if (what == "normal" || what == "wrong" || what == "absent") {
    S->mode = what == "normal" ? serviceMode::Normal : what == "wrong" ? serviceMode::Wrong : serviceMode::Absent;
    const bool want = S->mode != serviceMode::Absent;
    if (!want) dropClients();
    poke();
    // Done when the socket is there or gone as asked.
    if (!S->cv.wait_for(lock, std::chrono::seconds(5), [want] { return S->listening == want || S->stopping; })) {
      out = "the service did not follow in time";
      return false;
    }
    return true;
  }
  if (what == "slow" && a.size() == 2) {
    char* end = nullptr;
    const long ms = std::strtol(a[1].c_str(), &end, 10);
    if (*end || ms < 0 || ms > 600000) {
      out = "slow takes milliseconds (0..600000)";
      return false;
    }
    S->delayMs = static_cast<int>(ms);
    S->cv.notify_all();
    return true;
  }
  if (what == "fail" && a.size() >= 2) {
    S->failText.clear();
    // Only a lone "off" clears the failure; "fail off now" reports the text "off now".
    if (!(a.size() == 2 && a[1] == "off"))
      for (size_t i = 1; i < a.size(); i++) S->failText += (i > 1 ? " " : "") + a[i];
    return true;
  }
  if (what == "sensors" && a.size() == 2) {
    char* end = nullptr;
    const long n = std::strtol(a[1].c_str(), &end, 10);
    if (*end || n < 0 || n > IPMI_MODEL_MAX_SENSORS) {
      out = "sensors takes a count (0..64)";
      return false;
    }
    S->count = static_cast<int>(n);
    return true;
  }
  if ((what == "name" || what == "value") && a.size() >= 3) {
    char* end = nullptr;
    const long i = std::strtol(a[1].c_str(), &end, 10);
    if (*end || i < 0 || i >= IPMI_MODEL_MAX_SENSORS) {
      out = what + " takes a sensor number (0..63) and a text";
      return false;
    }
    std::string text;
    // Joins the remaining words with single spaces. An empty text brings back the sensor's own
    // name or value, as record skips empty entries.
    for (size_t k = 2; k < a.size(); k++) text += (k > 2 ? " " : "") + a[k];
    (what == "name" ? S->renamed[i].first : S->renamed[i].second) = text;
    return true;
  }
  out = "ipmi status|normal|wrong|absent|slow MS|fail TEXT|fail off|sensors N|name I TEXT|value I TEXT|power";
  return false;
}
