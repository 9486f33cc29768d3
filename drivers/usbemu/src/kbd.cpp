// The HID boot keyboard on interface 0 (interrupt endpoint 0x81): keysyms
// from user programs become usages in the 8-byte boot report through the
// keyboard tables of the selected locale; the host's LEDs come back through
// SET_REPORT; the report is repeated at the idle rate the host chose.
#include <cstring>

#include "keymap/keytables.h"
#include "keymap/locales.h"
#include "usbemu_priv.h"

namespace usbemu {

uint8_t HIDKbdCountryCode = localeHIDCountry[LOCALE_EN];

namespace {
constexpr uint8_t IDLE_DEFAULT = 0x7D;  // 500 ms in 4 ms units
constexpr int FIRST_KEY_SLOT = 2;
constexpr int REPORT_LENGTH = 8;
constexpr int SEND_WAIT_TRIES = 50;

uint8_t report[REPORT_LENGTH];
uint8_t ledState;
uint8_t kProtocol;
uint8_t kIdle = IDLE_DEFAULT;
uint8_t kbdWantsSend;
uint8_t kbdLocale;
timer_list idleTimer;

long idlePeriod() {
  long ticks = static_cast<long>(kIdle) * 4 * static_cast<long>(HZ) / 1000;
  return ticks < 1 ? 1 : ticks;
}

void idleTimeoutFcn(unsigned long) {
  if (!kbdReady()) return;
  kbdWantsSend = 1;
  kbdSendReport();
}

void queueReport() {
  kbdWantsSend = 1;
  kbdSendReport();
}
}  // namespace

bool kbdReady() { return workerReady(); }

void kbdSendReport() {
  if (!kbdWantsSend || ispBufferFull(EP_KBD_IN)) return;  // EP1 IN done calls again
  ispWriteEndpoint(EP_KBD_IN, report, REPORT_LENGTH, 0);
  kbdWantsSend = 0;
  if (kIdle) mod_timer(&idleTimer, jiffies + static_cast<unsigned long>(idlePeriod()));
}

int kbdSend(const keyEvent_t* ev) {
  if (!kbdReady()) return -EAGAIN;
  for (int tries = 0; kbdWantsSend && tries < SEND_WAIT_TRIES; tries++) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(2);
  }

  const ks2knEntry_t* row = keysymToKey(ev->keysym, nullptr, nullptr, nullptr);
  if (!row || row->usage == 0) {
    printk("USB: unknown keysym: 0x%04x\n", ev->keysym);
    return 0;
  }
  const uint8_t usage = row->usage;
  if (usage >= 0xE0 && usage <= 0xE7) {
    const uint8_t bit = static_cast<uint8_t>(1u << (usage - 0xE0));
    report[0] = ev->down ? report[0] | bit : report[0] & ~bit;
    queueReport();
    return 0;
  }
  if (ev->down) {
    int empty = -1;
    for (int i = FIRST_KEY_SLOT; i < REPORT_LENGTH; i++) {
      if (report[i] == usage) return 0;
      if (report[i] == 0 && empty < 0) empty = i;
    }
    report[empty < 0 ? FIRST_KEY_SLOT : empty] = usage;  // all six taken: the first slot
    queueReport();
  } else {
    for (int i = REPORT_LENGTH - 1; i >= FIRST_KEY_SLOT; i--)
      if (report[i] == usage) {
        report[i] = 0;
        queueReport();
        break;
      }
  }
  return 0;
}

void kbdReset() {
  memset(report, 0, sizeof report);
  kIdle = IDLE_DEFAULT;
  if (kbdReady()) queueReport();
}

void kbdRecvReport(uint8_t leds) {
  ledState = leds;
  kbdAlertLedChange();
}

void kbdSendReportEP0(int reportType, int length) {
  if (reportType == 1)
    Chap9_SingleTransmitEP0(report, length < REPORT_LENGTH ? length : REPORT_LENGTH);
  else
    Chap9_SingleTransmitEP0(&ledState, length < 1 ? length : 1);
}

uint8_t kbdGetProtocol() { return kProtocol; }
void kbdSetProtocol(uint8_t protocol) { kProtocol = protocol; }
uint8_t kbdGetIdle() { return kIdle; }

void kbdSetIdle(uint8_t idle) {
  kIdle = idle;
  if (idle == 0)
    del_timer(&idleTimer);
  else
    mod_timer(&idleTimer, jiffies + static_cast<unsigned long>(idlePeriod()));
}

uint8_t kbdGetLeds() { return ledState; }

int kbdSetLocale(int locale) {
  if (locale < 0 || locale >= KBD_LOCALES) return -EINVAL;
  HIDKbdCountryCode = localeHIDCountry[locale];
  tablesSetCountryCode(HIDKbdCountryCode);
  mapsSetup(locale);
  kbdLocale = static_cast<uint8_t>(locale);
  return 0;
}

void kbdSetup() {
  init_timer(&idleTimer);
  idleTimer.function = idleTimeoutFcn;
  memset(report, 0, sizeof report);
  ledState = 0;
  kProtocol = 0;
  kIdle = IDLE_DEFAULT;
  kbdWantsSend = 0;
  kbdSetLocale(LOCALE_EN);
}

void kbdStopIdle() { del_timer(&idleTimer); }

void kbdCleanup() { del_timer_sync(&idleTimer); }

}  // namespace usbemu
