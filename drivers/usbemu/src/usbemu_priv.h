// Shared state and internal interfaces of the usbemu module: the device
// state record, the endpoint-0 machine, descriptors, the HID keyboard and
// mouse, and the seam where mass storage plugs in.
//
// Locking: the big lock ("interrupts off") protects everything here that
// the interrupt routine also touches: every controller register sequence
// (select an endpoint, then access it), the device state record and the EP0
// machine, the keyboard report and idle timer, the mouse state, the LED
// state and the descriptor tables. The interrupt routine and timers run with
// it held; every device request takes it for its whole run (sleeps drop it).
#pragma once
#include <cstdint>

#include "ksvc/irq.h"
#include "ksvc/ksvc.h"
#include "usbemu/usbemu.h"

namespace usbemu {

// ---- core.cpp: module state, file operations, requests ----
extern spinlock_t usbemuLock;             // names the big lock for this driver
extern volatile uint8_t* ispBase;         // controller registers
extern volatile uint8_t* gpioBase;        // the board's GPIO window
extern uint8_t ledsChanged;               // the host wrote new keyboard LEDs
extern wait_queue_head_t ledsChangeEvent; // poll sleeps here
extern uint8_t disableHiSpeed;            // 1: full speed at the next connect
extern char oemShortFrom[16];             // short maker name (mass-storage inquiry vendor)
extern uint32_t oemSerialNum;
extern uint8_t vexaUsbInfo[52];           // written by the host's vendor request

void kbdAlertLedChange();
void resetUSBChip();                      // the 20 us reset pulse
void hexDump(const void* data, int length, int showAddress);
void __my_assert(const char* expression, const char* source, const char* function, int line);
#define USBEMU_ASSERT(expr, unit) ((expr) ? (void)0 : ::usbemu::__my_assert(#expr, unit, __func__, __LINE__))

// ---- board.cpp: where the board and the simulator differ ----
volatile uint8_t* ioremap(unsigned long phys, unsigned long size);
void iounmap(volatile uint8_t* addr, unsigned long phys);
inline constexpr unsigned long ISP1581_PHYS = 0xE0100000UL;
inline constexpr unsigned long ISP1581_SIZE = 256;
inline constexpr unsigned long GPIO_PHYS = 0xEF600700UL;
inline constexpr unsigned long GPIO_SIZE = 64;
inline constexpr uint32_t GPIO_USB_RESET_N = 0x08000000u;  // cleared = chip held in reset
inline constexpr uint32_t GPIO_USB_LED = 0x80000000u;      // set = activity LED on
inline constexpr unsigned USB_IRQ = 28;

// ---- worker.cpp: device state, interrupt loop, connect ----
inline constexpr uint32_t WS_SUSPENDED = 0x80000000u;   // also while disconnected
inline constexpr uint32_t WS_HIGHSPEED = 0x40000000u;
inline constexpr uint32_t WS_REMOTE_WAKEUP = 0x20000000u;

inline constexpr int MAX_NUM_INTERFACES = 4;

enum ep0State_t : uint32_t {
  EP0_IDLE = 0,
  EP0_RECEIVING = 1,   // data stage of a control write
  EP0_SENDING = 2,     // multi-packet IN data stage
  EP0_STALLED = 3,
  EP0_IN_DONE = 4,     // IN data complete, waiting for the host's status stage
  EP0_ACK_PENDING = 6, // one IN packet queued: acknowledge the status once it went
  EP0_REQUEST = 7,     // request complete, to be handled
};

struct setupPacket_t {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;   // host order
  uint16_t wIndex;
  uint16_t wLength;
};

struct workState_t {
  uint32_t flags;
  uint8_t ep0Buffer[64];      // data stage of control writes
  uint32_t received;          // bytes received in the current data stage
  uint32_t expected;
  const uint8_t* inData;      // IN data stage
  uint32_t inTotal;
  uint32_t inSent;
  bool inNeedsZlp;            // the reply ends on a full packet short of wLength
  setupPacket_t setup;
  uint8_t configuration;      // 0 unconfigured, 1 configured
  uint8_t altSetting[MAX_NUM_INTERFACES];
  uint32_t ep0State;
};
extern workState_t* wsInstance;

void workerIsrProcess();
void usbemuInterrupt(int irq, void* devId, pt_regs* regs);
void workerUSBConnect();
void workerUSBDisconnect();
void workerConfigDevice();
void workerUnconfigDevice();
void configEndpoints(int highSpeed);
void setUSBLight(int on);
void workerDebug();
// The HID and mass-storage functions are ready: configured and not suspended.
bool workerReady();

// ---- isp1581.cpp: controller access ----
enum ispRegister_t : unsigned {
  ISP_ADDRESS = 0x00,
  ISP_EP_MAXPACKET = 0x04,
  ISP_EP_TYPE = 0x08,
  ISP_MODE = 0x0C,
  ISP_INT_CONFIG = 0x10,
  ISP_INT_ENABLE_LO = 0x14,
  ISP_INT_ENABLE_HI = 0x16,
  ISP_INTERRUPT_LO = 0x18,
  ISP_INTERRUPT_HI = 0x1A,
  ISP_BUFFER_LENGTH = 0x1C,
  ISP_BUFFER_STATUS = 0x1E,
  ISP_DATA_PORT = 0x20,
  ISP_CONTROL_FUNCTION = 0x28,
  ISP_EP_INDEX = 0x2C,
  ISP_CHIP_ID_LO = 0x70,
  ISP_CHIP_ID_HI = 0x72,
  ISP_FRAME_NUMBER = 0x74,
  ISP_SCRATCH = 0x78,
  ISP_TEST_MODE = 0x84,
};

inline constexpr uint16_t ADDRESS_DEVEN = 0x80;
inline constexpr uint16_t MODE_CONNECTED = 0x8D;
inline constexpr uint16_t MODE_SOFT_CONNECT = 0x01;  // soft connect, wake-up on CS, global int enable, clock on
inline constexpr uint16_t EPTYPE_INTERRUPT = 0x03;
inline constexpr uint16_t EPTYPE_BULK = 0x02;
inline constexpr uint16_t EPTYPE_DBLBUF = 0x04;
inline constexpr uint16_t EPTYPE_ENABLE = 0x08;
inline constexpr uint16_t CTRL_STALL = 0x01;
inline constexpr uint16_t CTRL_STATUS = 0x02;
inline constexpr uint16_t CTRL_DSEN = 0x04;
inline constexpr uint16_t CTRL_CLBUF = 0x10;
inline constexpr uint16_t TEST_FORCE_FS = 0x10;

inline constexpr int EP_INDEX_SETUP = 0x20;
inline constexpr int EP0_OUT = 0, EP0_IN = 1, EP_KBD_IN = 3, EP_MOUSE_IN = 5, EP_BULK_IN = 7, EP_BULK_OUT = 8;

inline constexpr uint32_t INT_BRESET = 0x01;
inline constexpr uint32_t INT_SUSP = 0x08;
inline constexpr uint32_t INT_RESUME = 0x10;
inline constexpr uint32_t INT_HS_STAT = 0x20;
inline constexpr uint32_t INT_EP0SETUP = 0x100;
inline constexpr uint32_t INT_EP0RX = 0x400;
inline constexpr uint32_t INT_EP0TX = 0x800;
inline constexpr uint32_t INT_EP1TX = 0x2000;
inline constexpr uint32_t INT_EP2TX = 0x8000;
inline constexpr uint32_t INT_EP3TX = 0x20000;
inline constexpr uint32_t INT_EP4RX = 0x40000;
inline constexpr uint32_t INT_ENABLE_NORMAL = 0x0006AD29;
inline constexpr uint32_t INT_ENABLE_SUSPENDED = 0x0006AD39;

uint16_t ispRead(unsigned reg);
void ispWrite(unsigned reg, uint16_t value);
void ispSetInterruptEnable(uint32_t bits);
// Selects an endpoint index; big lock held by the caller.
void ispSelect(int index);
// Both halves of an endpoint's double buffer are full.
bool ispBufferFull(int index);
void ispSetStall(int index, int stall);
void ispToggleEnable(int index);   // enable off and on: data toggle reset
bool ispStalled(int index);
int ispBufferPackets(int index);   // packets waiting in an endpoint's buffers (0..2)
int ispBufferLength(int index);    // length of the next OUT packet
void ispClearBuffer(int index);
void ispAckStatus();               // status stage acknowledge on EP0
int ispWriteEndpoint(int index, const uint8_t* data, int length, int trailingZeros);
int ispReadEndpoint(int index, uint8_t* buffer, int maximum, int* bufferLength);
int ispReadEndpointMin(int index, uint8_t* buffer, int length);

// ---- ep0.cpp: control transfers ----
void ep0Setup();
void ep0InDone();
void ep0OutData();
void DeviceRequestHandler();
void classRequest();
void vendorRequest();
void Chap9_SingleTransmitEP0(const uint8_t* buf, int len);
void Chap9_BurstTransmitEP0(const uint8_t* buf, int len);
void Chap9_StallEP0();
void Chap9_StallEP0Out();
void Chap9_AckStatus();            // a status-only reply

// ---- chap9.cpp: standard requests ----
inline constexpr int NUM_STANDARD_REQUESTS = 13;
extern void (*const StandardDeviceRequest[NUM_STANDARD_REQUESTS])();

// ---- tables.cpp: descriptors ----
inline constexpr int CONFIG_LENGTH_FULL = 82;
inline constexpr int CONFIG_LENGTH_NO_STORAGE = 59;
inline constexpr int STRING_BUFFER = 162;
inline constexpr int STRING_MAX_CHARS = 80;
extern uint8_t deviceDescriptor[18];
extern const uint8_t deviceQualifier[10];
extern const uint8_t kbdReportDescriptor[65];
extern const uint8_t msRelReportDescriptor[52];
extern const uint8_t msAbsReportDescriptor[85];
extern int numInterfaces;

void tablesSetup();
// Brand strings from a request record (text pointers into the caller's
// memory). 0, or -EFAULT with the strings set so far kept.
int tablesSetupOEM(const usbemuOem_t* record);
// Builds a string descriptor of `text` into out (STRING_BUFFER bytes); its length.
int tablesTmpString(const char* text, uint8_t* out);
// The string descriptor of an index into out; its length, or -1 when there is none.
int tablesString(int index, uint8_t* out);
// The configuration set for a speed's bulk packet size, with a descriptor type; its length.
int tablesConfiguration(uint8_t* out, bool highSpeedSizes, uint8_t type);
// The 9-byte HID descriptor of interface 0 (keyboard) or 1 (mouse) into out.
void tablesHidDescriptor(int interface, uint8_t* out);
void tablesSetCountryCode(uint8_t code);
void tablesSetMouseMode(bool relative);
int tablesRemoveMassStorage(int remove);  // 1 when the set changed
void tablesDump();
// Copies a text from the caller's memory, at most `max` characters, and
// terminates it. Its length, or -EFAULT.
long copyTextFromUser(char* out, const char* user, unsigned long max);

// ---- kbd.cpp: HID keyboard ----
extern uint8_t HIDKbdCountryCode;
int kbdSend(const keyEvent_t* ev);
void kbdReset();
void kbdSendReport();
void kbdRecvReport(uint8_t leds);
void kbdSendReportEP0(int reportType, int length);
uint8_t kbdGetProtocol();
void kbdSetProtocol(uint8_t protocol);
uint8_t kbdGetIdle();
void kbdSetIdle(uint8_t idle);
uint8_t kbdGetLeds();
int kbdSetLocale(int locale);
bool kbdReady();
void kbdSetup();
void kbdCleanup();
void kbdStopIdle();

// ---- ms.cpp: HID mouse ----
int msMoveAbs(int x, int y, int wheel, int buttons);
int msMoveRel(int dx, int dy, int wheel, int buttons);
int msResync(int onlyWhenIdle);
int msSetVMode(int width, int height);
void msSetCompatibilityMode(int on);
void msReset();
void msSendReport(int bufferFree);
void msSendReportEP0(int length);
uint8_t msGetProtocol();
void msSetProtocol(uint8_t protocol);
uint8_t msGetIdle();
void msSetIdle(uint8_t idle);
bool msAbsMode();
const uint8_t* msGetReportDescriptor(int* length);
bool msReady();
void msSetup();
bool isTextMode(const mouseEvent_t* ev);
int msRecvReport();

// ---- mass storage (msc_priv.h has the internals): the bulk-only
// transport (fdd.cpp), SCSI commands (scsi.cpp), the disk back end
// (disk.cpp) and the usblk block device (usblk.cpp) ----
void mscSetup();
void mscReset();                       // bus reset, configuration changes: not ready
bool mscReady();
void mscBulkInterrupt(uint32_t bits);  // EP3 IN done / EP4 OUT data
void mscBulkOnlyReset();               // class request 0xFF
void mscEndpointCleared(int index);    // CLEAR_FEATURE(halt) on an endpoint
// The disk requests of /dev/usbemu, made through open file f.
int mscDiskRequest(kFile* f, unsigned int cmd, void* arg);
void mscRelease(kFile* f);             // last close of a /dev/usbemu file
void mscDebug();
void mscEjectAll();
int usblkSetup();
void usblkCleanup();
uint32_t mscPersonality();

}  // namespace usbemu

// The driver as a module of the kernel-services layer ("usbemu"; init and
// exit are the module's start and stop).
extern const kModule usbemuKernelModule;
