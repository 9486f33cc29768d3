// The IPMI sensor window: a head with the service's status and the time of
// the last reading, then one name and value per sensor, two short ones to a
// line. The window is rebuilt when the controller's number of sensors
// changes; every text taken from the service is bounded to what an item
// holds.
#include "rfbs/ipmi.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/mux.h"
#include "hw/ipsh.h"
#include "rfbs/client.h"
#include "rfbs/messages.h"

namespace {

constexpr int HEAD_ITEMS = 7;
constexpr int PAIR_NAME_LIMIT = 20;  // names shorter than this share a line
constexpr int SECOND_COLUMN_X = 256;

struct sensorText_t {
  char name[STEP_TEXT_MAX + 1];   // the sensor's name
  char label[STEP_TEXT_MAX + 1];  // name and ": "
  char value[STEP_TEXT_MAX + 1];  // value, blank, unit
  char nameVar[8];
  char valueVar[8];
};

struct ipmiState_t {
  int fd = -1;
  pid_t owner = 0;  // the process the connection belongs to
  bool available = false;
  win_t* win = nullptr;
  vncClient_t* vc = nullptr;
  std::vector<winStep_t> table;
  std::vector<sensorText_t> sensors;  // as many as the window shows
  size_t builtCount = 0;              // the controller's count when built
  char status[STEP_TEXT_MAX + 1] = "?";
  bool rebuildPending = false;
};
ipmiState_t ipmi;

// This process's connection, made on first use; a connection inherited from
// the server is closed, never shared.
int connection() {
  if (ipmi.owner != getpid()) {
    if (ipmi.fd >= 0) close(ipmi.fd);
    ipmi.fd = -1;
    ipmi.owner = getpid();
  }
  if (ipmi.fd < 0) ipmi.fd = ipshClientSetup(0);
  return ipmi.fd;
}

// After a failed or late reply the stream may be out of step: start over.
void dropConnection() {
  if (ipmi.fd >= 0 && ipmi.owner == getpid()) close(ipmi.fd);
  ipmi.fd = -1;
}

// The parts joined and cut to what the field holds.
template <size_t N>
void setText(char (&out)[N], std::string_view first, std::string_view sep = "", std::string_view second = "") {
  std::string text;
  text.append(first).append(sep).append(second);
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

void valueText(char (&out)[STEP_TEXT_MAX + 1], const ipshSensor_t& s) {
  if (s.unit[0])
    setText(out, s.value, " ", s.unit);
  else
    setText(out, s.value);
}

winStep_t item(int op, const char* text = nullptr, const char* var = nullptr) {
  winStep_t s{};
  s.op = op;
  s.text = text;
  s.varname = var;
  return s;
}

// The head, then per sensor its name, its value and its line end, pairing
// short names; stops once the sensors fill IPMI_MAX_LINES lines.
void buildTable() {
  std::vector<winStep_t>& t = ipmi.table;
  t.clear();
  t.reserve(HEAD_ITEMS + 3 * ipmi.sensors.size());
  t.push_back(item(wsTitle, "IPMI Sensor Report"));
  winStep_t refresh = item(wsButton, "Refresh");
  refresh.doit = ipmiRefresh;
  refresh.x = 15;
  refresh.y = 3;
  refresh.shortcut = 'r';
  t.push_back(refresh);
  t.push_back(item(wsLabel, "Status: "));
  t.push_back(item(wsValue, "?", "status"));
  winStep_t setX = item(wsSetX);
  setX.x = 320;
  t.push_back(setX);
  t.push_back(item(wsValue, "00:00:00 AM", "time"));
  t.push_back(item(wsHeading, "Sensors"));

  bool pairOpen = false;
  int lines = 0;
  size_t shown = 0;
  for (size_t i = 0; i < ipmi.sensors.size(); i++) {
    sensorText_t& s = ipmi.sensors[i];
    const size_t n = std::strlen(s.label);
    winStep_t end = item(wsNewline);
    if (i > 0 && pairOpen && n >= PAIR_NAME_LIMIT) {
      winStep_t& previous = t.back();
      if (previous.op != wsNewline) {
        previous = item(wsNewline);
        lines++;
      }
      pairOpen = false;
    } else if (!pairOpen && n < PAIR_NAME_LIMIT) {
      end = item(wsSetX);
      end.x = SECOND_COLUMN_X;
      pairOpen = true;
    } else {
      pairOpen = false;
    }
    setText(s.nameVar, "b", std::to_string(i));
    setText(s.valueVar, "v", std::to_string(i));
    winStep_t name = item(wsPlainButton, s.label, s.nameVar);
    name.doit = ipmiSensorInfo;
    name.x = 5;
    name.fontSize = 10;
    t.push_back(name);
    winStep_t value = item(wsValue, s.value, s.valueVar);
    value.fontSize = 10;
    t.push_back(value);
    t.push_back(end);
    shown = i + 1;
    if (end.op == wsNewline) lines++;
    if (lines > IPMI_MAX_LINES) break;
  }
  if (shown > 0) t.back() = item(wsNewline);
  ipmi.sensors.resize(shown);
}

// Reads status and sensors and makes the window; false when it could not.
bool buildWindow(vncClient_t* vc) {
  ipshStatus_t st{};
  int fd = connection();
  if (fd < 0 || ipshGetStatus(fd, &st) != 0) {
    dropConnection();
    setText(ipmi.status, "Internal error");
    st.count = 0;
  } else {
    setText(ipmi.status, st.text);
  }
  std::vector<ipshSensor_t> read;
  if (st.count > 0 && ((fd = connection()) < 0 || ipshGetSensors(fd, &read) != 0)) {
    dropConnection();
    setText(ipmi.status, "Unable to D/L values.");
    read.clear();
  }
  // The records read say how many sensors there are, whatever the status said.
  ipmi.builtCount = read.size();
  ipmi.sensors.assign(read.size(), sensorText_t{});
  for (size_t i = 0; i < read.size(); i++) {
    setText(ipmi.sensors[i].name, read[i].name);
    setText(ipmi.sensors[i].label, read[i].name, ": ");
    valueText(ipmi.sensors[i].value, read[i]);
  }
  buildTable();
  ipmi.vc = vc;
  ipmi.win = winCreateFancy(vc, ipmi.table.data(), static_cast<int>(ipmi.table.size()));
  if (!ipmi.win) {
    logIt(LOG_PRIO_LOCAL0_ERR, "Out of memory in VNC/IPMI!");
    return false;
  }
  winSetText(ipmi.win, 0, "status", ipmi.status);
  return true;
}

void show() {
  ipmiUpdateWindow(0, 0);
  winShowOnly(ipmi.win);
  winSetTimer(ipmi.win, 1, IPMI_REFRESH_MS, ipmiRefresh);
}

// The controller's number of sensors changed: the window is made anew from
// the main loop (never from inside one of its own handlers), shown again
// when it was showing.
void rebuild(void*) {
  ipmi.rebuildPending = false;
  if (!ipmi.win) return;
  const bool visible = ipmi.win->flags & WIN_VISIBLE;
  vncClient_t* vc = ipmi.vc;
  winDestroy(&ipmi.win);
  if (buildWindow(vc) && visible) show();
}

void setTime(int send) {
  char text[STEP_TEXT_MAX + 1];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (std::strftime(text, sizeof text, "%r", &local) == 0) text[0] = '\0';
  winSetText(ipmi.win, send, "time", text);
}

}  // namespace

void ipmiSetup() {
  if (ipmi.fd >= 0 && ipmi.owner == getpid()) close(ipmi.fd);
  ipmi.owner = getpid();
  ipmi.fd = ipshClientSetup(0);
  ipmi.available = ipmi.fd >= 0;
}

int ipmiAvailable() { return ipmi.available ? 1 : 0; }

int ipmiCommand(int c) {
  const char request = c == 'f' ? IPSH_POWER_OFF : c == 'c' ? IPSH_POWER_CYCLE : c == 'r' ? IPSH_POWER_RESET : IPSH_POWER_ON;
  const int fd = connection();
  if (fd < 0) return -1;
  if (ipshPower(fd, request) != 0) {
    dropConnection();
    return -1;
  }
  return 0;
}

void ipmiStartWindow(vncClient_t* vc) {
  if (!ipmi.available) return;
  if (!ipmi.win && !buildWindow(vc)) return;
  show();
}

void ipmiStartWindow(winObj_t* obj, winEvent_t*) {
  if (obj && obj->parent) ipmiStartWindow(obj->parent->vc);
}

void ipmiUpdateWindow(int send, int full) {
  if (!ipmi.win || ipmi.rebuildPending) return;
  bool failed = false;
  if (full) {
    ipshStatus_t st{};
    const int fd = connection();
    if (fd < 0 || ipshGetStatus(fd, &st) != 0) {
      dropConnection();
      setText(ipmi.status, "Internal error #1");
      failed = true;
    } else {
      setText(ipmi.status, st.text);
      failed = st.failed != 0;  // the controller's own error: values stay
    }
  }
  if (!failed) {
    char ready = 0;
    std::vector<ipshSensor_t> read;
    int fd = connection();
    if (fd < 0 || ipshAsk(fd, IPSH_CHECK, &ready) != 0 || ready != IPSH_READY || ipshGetSensors(fd, &read) != 0) {
      dropConnection();
      setText(ipmi.status, "Internal error #2");
    } else if (read.size() != ipmi.builtCount) {
      logIt(LOG_PRIO_LOCAL0_NOTICE, "IPMI: the number of sensors changed from %zu to %zu; rebuilding the window.",
            ipmi.builtCount, read.size());
      ipmi.rebuildPending = true;
      muxTimer(0, 1, rebuild, nullptr);
      return;
    } else {
      for (size_t i = 0; i < ipmi.sensors.size(); i++) {
        valueText(ipmi.sensors[i].value, read[i]);
        winSetText(ipmi.win, send, ipmi.sensors[i].valueVar, ipmi.sensors[i].value);
      }
    }
  }
  winSetText(ipmi.win, send, "status", ipmi.status);
  setTime(send);
}

void ipmiRefresh(winObj_t*, winEvent_t*) { ipmiUpdateWindow(1, 1); }

void ipmiSensorInfo(winObj_t* obj, winEvent_t*) {
  if (!obj || !obj->step || !obj->step->varname || !obj->parent) return;
  const size_t i = std::strtoul(obj->step->varname + 1, nullptr, 10);
  if (i >= ipmi.sensors.size()) return;
  char text[2 * STEP_TEXT_MAX + 16];
  std::snprintf(text, sizeof text, " %s:  %s    ", ipmi.sensors[i].name, ipmi.sensors[i].value);
  vncInfo(obj->parent->vc, text);
}

win_t* ipmiWindow() { return ipmi.win; }

void ipmiDiscard() {
  muxTimerDel(1, rebuild, nullptr);
  winDestroy(&ipmi.win);  // before the table it points into goes
  dropConnection();
  ipmi = ipmiState_t{};
}
