// The virtual-disk client: the driver's disk state, the prepared image
// /var/disk-image (an image file, or a symbolic link whose target is a CD-ROM
// URL), inserting it from a serving child that stays inside the insert
// request, ejecting, the network-disk program, and the mtools programs that
// look into a FAT image. Every command answers with a constant text for the user.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The driver's records and requests.
#include "usbemu/usbemu.h"

inline constexpr const char* DISK_IMAGE_PATH = "/var/disk-image";
inline constexpr const char* DISK_DISABLE_FT_PATH = "/setup/.disable-ft";
inline constexpr const char* DISK_NETDISK_PROGRAM = "netdisk";
inline constexpr uint32_t DISK_FLOPPY_BYTES = 1474560;
inline constexpr size_t DISK_URL_MAX = 1023;

// Per-process view of the disk (diskSetup fills it).
extern diskInfo_t curDisk;
extern uint8_t diskInserted;   // 1: a disk is in the driver
extern uint8_t diskUSBOkay;    // status bit 4: configured by the host
extern uint8_t diskHostAlive;  // status bit 5: mass storage is ready
extern uint8_t gotDiskInfo;    // 1 once the state was read

// Reads the driver state once per process (nothing while file transfer is
// disabled; without a driver node nothing is ever inserted). Other failures
// of the driver end the process.
void diskSetup();
void diskRereadState();
// Closes this process's driver descriptor and forgets the state (a process
// whose unit root changed, or that must not keep the node open).
void diskForgetDriver();

// The disk commands "format", "bigformat", "mountcd", "testcd", "eject",
// "insert", "upload"; *message always points to a constant text; *isURL is
// set to 1 for commands that concern a CD-ROM URL. 0 or -1.
int diskDoit(const char* command, const char* argument, const char** message, uint8_t* isURL);
int diskInsert();
// Eject; with retry up to 3 more attempts 1 s apart while the host keeps the
// disk busy; then, with force, the forced eject. 0 or -1.
int diskEject(int retry, int force);
// Forced eject and removal of the prepared image (room for an upload).
void diskMakeSpace();
// 1 when the prepared image may be replaced (no disk in, image writable).
int diskIsWritable();
// The CD-ROM URL the image links to (at most size - 1 characters) and 0;
// "N/A" and -1 when the image is not a link.
int diskReadURL(char* buffer, size_t size);

// Block size, count, personality and writable flag of an image of `bytes`
// bytes opened read-only or read-write (what loadDisk hands to the driver).
diskInfo_t diskDescribeImage(uint64_t bytes, bool readOnly);
// Maps the image at `path` and inserts it through the driver descriptor from
// a child that serves it until it is ejected. A writable image whose size is
// not a whole number of blocks is first extended with zeros to whole blocks,
// so that what the host writes into its last block is kept. 0 or -1.
int loadDisk(int fd, const char* path, int readOnly);

// 1 when the network-disk program may be given this URL: an http:// URL of
// printable characters without blanks, at most DISK_URL_MAX characters.
int diskUrlAcceptable(const char* url);
// Runs the network-disk program for the URL (test != 0: only tests it). The
// URL is always one argument; unacceptable URLs are refused. 0 or -1.
int diskStartNetdisk(const char* url, int test);

// Ports sharing one disk (drivers that answer requests 0x1b..0x1d).
int diskGetMulti(int* port);
int diskInsertMulti(int port, const char** message, uint8_t* error);
int diskEjectMulti(int port, const char** message, uint8_t* error);

// mtools on the prepared image, without a shell and without drive letters:
// the image is named with -i (its rooted path) and a path inside it as
// "::/DIR/NAME". A path with a ".." or "." part, a backslash or a control
// character is refused (-1), so a name from outside never reaches a file
// outside the image nor becomes an option.
int diskImagePath(const char* path, std::string* argument);
// Runs `tool` ("mdir", "mcopy", "mmd", "mdeltree", ...) with "-i IMAGE",
// the optional option word, then the operands (nullptr-terminated array of
// disk paths, each made with diskImagePath by the caller, or local files).
// Exit status as systemXArgv gives it; -1 for a refused argument.
int diskMtools(const char* tool, const char* option, const char* const operands[], int stdoutFd, int stdinFd);
