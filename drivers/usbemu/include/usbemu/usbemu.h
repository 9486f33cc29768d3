// The USB emulation driver's device requests on /dev/usbemu and the records
// they carry: keys, pointer moves, the virtual disk, the network-disk work
// record and the brand record. User programs include this header.
// Records keep their field order; fields that hold an address in the
// caller's memory are pointer-sized, and each request code carries its
// record's size here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>

inline constexpr const char* USBEMU_DEVICE = "/dev/usbemu";

// One key press or release.
struct keyEvent_t {
  uint32_t keysym;  // X11 keysym
  uint8_t down;     // 1 press, 0 release
  uint8_t reserved[3];
};
static_assert(sizeof(keyEvent_t) == 8);
static_assert(offsetof(keyEvent_t, down) == 4);

// A pointer event. For USBEMU_SET_VMODE x and y carry the host screen width
// and height.
struct mouseEvent_t {
  int32_t x;
  int32_t y;
  int32_t wheel;         // detents: negative up, positive down
  uint8_t buttons;       // bit 0 left, bit 1 right, bit 2 middle
  uint8_t buttonsSeen;   // buttons seen since the last read (the PS/2 driver fills it)
  uint8_t reserved[2];
};
static_assert(sizeof(mouseEvent_t) == 16);
static_assert(offsetof(mouseEvent_t, y) == 4 && offsetof(mouseEvent_t, wheel) == 8 &&
              offsetof(mouseEvent_t, buttons) == 12 && offsetof(mouseEvent_t, buttonsSeen) == 13);

// Mouse buttons.
inline constexpr uint8_t MOUSE_LEFT = 0x01;
inline constexpr uint8_t MOUSE_RIGHT = 0x02;
inline constexpr uint8_t MOUSE_MIDDLE = 0x04;

// Disk personalities.
inline constexpr uint32_t DISK_FLOPPY = 0;
inline constexpr uint32_t DISK_CDROM = 1;
inline constexpr uint32_t DISK_HARDDISK = 2;

// The virtual disk: an image in the serving process's memory.
struct diskInfo_t {
  void* image;            // address of the image in the serving process
  uint32_t blockSize;     // 512, CD-ROM 2048
  uint32_t numBlocks;
  uint8_t writable;       // 1 when the host may write
  uint8_t reserved[3];
  uint32_t personality;   // DISK_FLOPPY, DISK_CDROM, DISK_HARDDISK
  uint32_t reserved2;     // not read
  uint32_t pid;           // serving process (set by the driver)
  uint32_t blocksWritten; // counted by the driver from 0 at insertion
  uint32_t blocksRead;
};
static_assert(offsetof(diskInfo_t, blockSize) == sizeof(void*));
static_assert(offsetof(diskInfo_t, writable) == sizeof(void*) + 8);
static_assert(offsetof(diskInfo_t, personality) == sizeof(void*) + 12);
static_assert(offsetof(diskInfo_t, pid) == sizeof(void*) + 20);
static_assert(offsetof(diskInfo_t, blocksRead) == sizeof(void*) + 28);
static_assert(sizeof(diskInfo_t) == (sizeof(void*) == 8 ? 40 : 36));

// Request and completion record of the network-disk program.
struct usbemuNetdiskWork_t {
  uint32_t flags;       // NETDISK_ bits
  uint32_t firstBlock;
  uint32_t numBlocks;
  uint32_t pad;         // keeps the buffer addresses aligned; not read
  void* readBuffer;     // data read for the host (when completing a read)
  void* writeBuffer;    // receives the data the host writes (filled by the driver)
};
static_assert(offsetof(usbemuNetdiskWork_t, readBuffer) == 16);
static_assert(offsetof(usbemuNetdiskWork_t, writeBuffer) == 16 + sizeof(void*));
static_assert(sizeof(usbemuNetdiskWork_t) == 16 + 2 * sizeof(void*));

inline constexpr uint32_t NETDISK_COMPLETING = 0x80000000u;
inline constexpr uint32_t NETDISK_ERROR = 0x40000000u;
inline constexpr uint32_t NETDISK_EJECTED = 0x20000000u;
inline constexpr uint32_t NETDISK_WRITE = 0x10000000u;

// The brand record of USBEMU_SET_OEM: the identity record of the
// board-support library (oemInfo_t), which callers hand over whole. The
// driver reads the three text pointers, the serial number and the USB ids;
// the rest is carried along. The layout must stay the same as oemInfo_t's.
struct usbemuOem_t {
  const char* product;    // USB product string (at most 79 characters used)
  const char* from;       // maker (at most 79)
  const char* shortFrom;  // short maker name (at most 15)
  const char* others[4];  // model, short product name, domain, URL: not read
  uint32_t serial;
  uint8_t identity[14];   // product code, board letter, two MAC addresses: not read
  uint16_t usbVID;        // 0 keeps the driver's own
  uint16_t usbPID;
  uint16_t reserved;
  uint32_t version;
  uint32_t reserved2;
};
static_assert(sizeof(void*) != 8 || (offsetof(usbemuOem_t, serial) == 56 && offsetof(usbemuOem_t, usbVID) == 74 &&
                                     offsetof(usbemuOem_t, usbPID) == 76 && sizeof(usbemuOem_t) == 88),
              "usbemuOem_t follows oemInfo_t");

// The block the host writes through its vendor request and programs read back.
struct usbemuHostInfo_t {
  uint8_t bytes[52];
};
static_assert(sizeof(usbemuHostInfo_t) == 52);

// Status byte of USBEMU_GET_STATUS.
inline constexpr uint8_t USBEMU_STATUS_KBD_READY = 0x80;
inline constexpr uint8_t USBEMU_STATUS_MOUSE_READY = 0x40;
inline constexpr uint8_t USBEMU_STATUS_DISK_READY = 0x20;
inline constexpr uint8_t USBEMU_STATUS_CONFIGURED = 0x10;
inline constexpr uint8_t USBEMU_STATUS_MOUSE_ABSOLUTE = 0x08;

// Keyboard LED bits (HID order) of USBEMU_GET_LEDS.
inline constexpr uint8_t USBEMU_LED_NUM = 0x01;
inline constexpr uint8_t USBEMU_LED_CAPS = 0x02;
inline constexpr uint8_t USBEMU_LED_SCROLL = 0x04;
inline constexpr uint8_t USBEMU_LED_COMPOSE = 0x08;
inline constexpr uint8_t USBEMU_LED_KANA = 0x10;

#define USBEMU_IOC_TYPE 'z'
#define USBEMU_EJECT _IO(USBEMU_IOC_TYPE, 0x01)
#define USBEMU_INSERT_DISK _IOW(USBEMU_IOC_TYPE, 0x02, diskInfo_t)
#define USBEMU_GET_DISK _IOR(USBEMU_IOC_TYPE, 0x03, diskInfo_t)
#define USBEMU_SET_OEM _IOW(USBEMU_IOC_TYPE, 0x04, usbemuOem_t)
#define USBEMU_CONNECT _IO(USBEMU_IOC_TYPE, 0x05)
#define USBEMU_DISCONNECT _IO(USBEMU_IOC_TYPE, 0x06)
#define USBEMU_KBD_SEND _IOW(USBEMU_IOC_TYPE, 0x07, keyEvent_t)
#define USBEMU_KBD_RESET _IO(USBEMU_IOC_TYPE, 0x08)
#define USBEMU_RESYNC_MOUSE _IOW(USBEMU_IOC_TYPE, 0x09, int)
#define USBEMU_SET_VMODE _IOW(USBEMU_IOC_TYPE, 0x0A, mouseEvent_t)
#define USBEMU_MOVE_REL _IOW(USBEMU_IOC_TYPE, 0x0B, mouseEvent_t)
#define USBEMU_MOVE_ABS _IOW(USBEMU_IOC_TYPE, 0x0C, mouseEvent_t)
#define USBEMU_GET_LEDS _IOR(USBEMU_IOC_TYPE, 0x0D, uint8_t)
#define USBEMU_INSERT_NETDISK _IOW(USBEMU_IOC_TYPE, 0x0E, diskInfo_t)
// The work record goes both ways (the outcome in, the next request out):
// read-write, so that a device file that copies records as the code's
// direction says hands the driver's answer back.
#define USBEMU_NETDISK_WORK _IOWR(USBEMU_IOC_TYPE, 0x0F, usbemuNetdiskWork_t)
#define USBEMU_SET_PERSONALITY _IOW(USBEMU_IOC_TYPE, 0x10, int)
#define USBEMU_FORCE_EJECT _IO(USBEMU_IOC_TYPE, 0x11)
#define USBEMU_DEBUG _IO(USBEMU_IOC_TYPE, 0x12)
#define USBEMU_SET_LOCALE _IOW(USBEMU_IOC_TYPE, 0x13, int)
#define USBEMU_SET_WRITE_NOTIFY _IOW(USBEMU_IOC_TYPE, 0x14, int)
#define USBEMU_GET_STATUS _IOR(USBEMU_IOC_TYPE, 0x15, uint8_t)
#define USBEMU_GET_HOST_INFO _IOR(USBEMU_IOC_TYPE, 0x16, usbemuHostInfo_t)
#define USBEMU_SET_COMPAT_MOUSE _IOW(USBEMU_IOC_TYPE, 0x17, int)
#define USBEMU_DISABLE_HISPEED _IOW(USBEMU_IOC_TYPE, 0x18, int)
#define USBEMU_DISABLE_MASS_STORAGE _IOW(USBEMU_IOC_TYPE, 0x19, int)
#define USBEMU_GET_LEDS_CHANGED _IOR(USBEMU_IOC_TYPE, 0x1A, uint8_t)
