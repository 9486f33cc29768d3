// boardsim: the board simulator daemon of one unit. Loads the hardware models,
// serves their device nodes under <root>/dev and answers the control socket
// until SIGTERM or SIGINT, then unmounts and exits.
//   boardsim --root DIR [--picture FILE.png] [--mode WxH@HZ] [--serial N] [--host-os]
// --serial: the board's serial number (each unit's analog video differs).
// --host-os: the host computer runs an operating system that sets up its PS/2
// keyboard and mouse after power-on (the sandbox's unit); without it the
// host's PS/2 controller does only what the control commands tell it (tests).
// --usbredir SOCKET: a virtual machine's USB host controller drives the unit's
// USB device through QEMU's usb-redir device connecting to SOCKET, instead of
// the simulated host computer; --usbredir-port full puts it on a USB 1.1 port.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "boardctl/commands.h"
#include "common/unitroot.h"
#include "devfs/devfs.h"
#include "ksvc/ksvc.h"
#include "models.h"

namespace {
[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: boardsim --root DIR [--picture FILE.png] [--mode WIDTHxHEIGHT@HZ] [--serial N] [--host-os]\n"
               "                [--usbredir SOCKET [--usbredir-port full|high]]\n");
  std::exit(2);
}

bool makeDirs(const std::string& root) {
  for (const char* d : {"/dev", "/run", "/var", "/var/log"}) {
    std::string p = root + d;
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

controlReply helpReply() {
  controlReply r;
  r.ok = true;
  for (const controlCommand& c : controlCommands)
    r.output += std::string(c.name) + (c.usage.empty() ? "" : " " + std::string(c.usage)) + "\n";
  return r;
}
}  // namespace

int main(int argc, char** argv) {
  boardOptions opt;
  if (const char* env = std::getenv(UNIT_ROOT_ENV)) opt.root = env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host-os") {
      opt.hostOs = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    if (a == "--root")
      opt.root = argv[++i];
    else if (a == "--picture")
      opt.picture = argv[++i];
    else if (a == "--mode")
      opt.mode = argv[++i];
    else if (a == "--usbredir")
      opt.usbRedirSocket = argv[++i];
    else if (a == "--usbredir-port" && (std::string(argv[i + 1]) == "full" || std::string(argv[i + 1]) == "high"))
      opt.usbRedirFullSpeed = std::string(argv[++i]) == "full";
    else if (a == "--serial")
      opt.serial = static_cast<int>(std::strtol(argv[++i], nullptr, 0) & 0xFFFFFF);
    else
      usage();
  }
  char resolved[PATH_MAX];
  if (opt.root.empty() || !realpath(opt.root.c_str(), resolved)) usage();
  opt.root = resolved;
  if (opt.root == "/") {
    std::fprintf(stderr, "boardsim: refusing to use / as the unit root\n");
    return 2;
  }
  setenv(UNIT_ROOT_ENV, opt.root.c_str(), 1);
  unitRootSet(opt.root);
  if (!makeDirs(opt.root)) {
    std::perror("boardsim: making the root's folders");
    return 1;
  }
  ksvcSetLogFile(unitPath("/var/log/boardsim.log"));

  // Every thread started from here on inherits the blocked stop signals; the
  // main thread alone takes them, with sigwait. A signal ignored by whoever
  // started us (a launcher's background job, nohup) stays ignored.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  for (int sig : {SIGINT, SIGHUP}) {
    struct sigaction old{};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&stopSignals, sig);
  }
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string err;
  if (!boardLoad(opt, &err)) {
    std::fprintf(stderr, "boardsim: %s\n", err.c_str());
    ksvcShutdown();
    return 1;
  }
  devfsPtr dev = devfsStart(unitPath("/dev"), err);
  if (!dev) {
    std::fprintf(stderr, "boardsim: %s\n", err.c_str());
    boardUnload();
    ksvcShutdown();
    return 1;
  }
  controlTable commands = boardCommands();
  commands["help"] = [](const std::vector<std::string>&) { return helpReply(); };
  controlServerPtr control = controlServerStart(controlSocketPath(opt.root), std::move(commands));
  if (!control) {
    std::perror("boardsim: the control socket");
    dev.reset();
    boardUnload();
    ksvcShutdown();
    return 1;
  }
  std::ofstream(unitPath("/run/boardsim.pid")) << getpid() << "\n";
  printk("boardsim: serving %s\n", unitPath("/dev").c_str());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  printk("boardsim: stopping on signal %d\n", sig);
  control.reset();
  dev.reset();
  boardUnload();
  ksvcShutdown();
  unlink(unitPath("/run/boardsim.pid").c_str());
  return 0;
}
