// Process titles written over the program-name argument, so that process
// listings tell the server's processes apart ("MAIN", "NET", "VID-A", ...),
// and children that end with their parent.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rfbs/server.h"

namespace {
char* title = nullptr;
size_t titleSize = 0;  // bytes we may write, the final NUL included
}  // namespace

void processTitleInit(char* argv0) {
  title = argv0;
  titleSize = strlen(argv0) + 1;
  processTitle("MAIN");
}

void processTitle(const char* format, ...) {
  if (!title) return;
  char text[32];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A short program name only shows the start of the title; nothing is
  // written past the argument's own bytes.
  memset(title, 0, titleSize - 1);
  memcpy(title, text, std::min(strlen(text), titleSize - 1));
}

const char* processTitleText() { return title ? title : ""; }

pid_t forkChildOfParent(int sig) {
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, sig);
  if (getppid() != parent) _exit(0);  // the parent died before the request took hold
  return 0;
}
