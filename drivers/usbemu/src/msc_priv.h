// Internals of the mass-storage function: the bulk-only transport state the
// SCSI commands work on, the block request record both clients hand to the
// disk back end, and the calls between transport, commands, back end and
// the usblk block device.
//
// Locking: everything here is protected by the big lock. The transport and
// the commands run in the controller interrupt; back-end completions run in
// the serving process (inside its device request, big lock held); usblk
// requests take the big lock themselves. Sleeps drop it.
#pragma once
#include <cstdint>

#include "usbemu_priv.h"

namespace usbemu {

inline constexpr uint32_t MSC_DATA_MAX = 256 * 1024;  // one transfer, one back-end request
inline constexpr int CBW_LENGTH = 31;
inline constexpr int CSW_LENGTH = 13;

// One block request to the disk back end.
enum diskOperation_t : uint32_t { DISK_OP_READ = 1, DISK_OP_WRITE = 2, DISK_OP_CLEAR = 3 };
struct usbemuDiskRequest_t {
  uint8_t busy;        // 1 while the back end holds it
  int8_t status;       // 0 done, -1 failed
  uint32_t operation;  // diskOperation_t
  uint32_t start;      // first block
  uint32_t count;      // blocks
  void (*done)(usbemuDiskRequest_t* request);  // runs when it is answered
  uint8_t* data;       // MSC_DATA_MAX bytes
};

struct commandBlockWrapper_t {
  uint32_t signature;
  uint32_t tag;
  uint32_t dataLength;  // host order
  uint8_t flags;        // bit 7: device-to-host
  uint8_t lun;
  uint8_t cbLength;
  uint8_t cb[16];
};

// The transport state; cleared by every reset except for the personality,
// the back-end request (which the server may still hold) and the generation.
struct fddState_t {
  uint8_t cbwReceived;
  commandBlockWrapper_t cbw;
  // IN data stage
  const uint8_t* inData;
  uint32_t inSent;
  uint32_t inLength;
  uint32_t zerosOwed;
  uint32_t residue;
  // OUT data stage
  bool outStarted;       // the held command's OUT data stage was set up
  uint32_t outReceived;
  uint32_t outExpected;
  uint8_t statusPending;
  uint8_t csw[CSW_LENGTH];
  uint8_t senseKey, asc, ascq;
  bool ready, mediumChanged, cmdDone, cmdInProgress, phaseError, preventRemoval, cmdFailed;
  // Bumped by every reset: a back-end completion for an older command is dropped.
  uint32_t generation;
  uint32_t requestGeneration;  // generation of the command that issued rwRequest
  uint32_t requestLength;      // bytes that command sends back on success
  usbemuDiskRequest_t rwRequest;
  uint32_t personality;
  uint8_t* buffer;             // MSC_DATA_MAX: OUT data and replies
};
extern fddState_t fddState;

// ---- fdd.cpp: transport services for the commands ----
// The host's length and direction against the command's own; false after a
// phase error (the command is then done).
bool fddPhaseCheck(uint32_t deviceLength, bool deviceToHost);
void fddSendData(const uint8_t* data, uint32_t length);
void fddFail(uint8_t key, uint8_t asc, uint8_t ascq);
void fddSucceed();
void fddFinishRequest();
void fddReset(int ready);
void fddMediaChanged();
bool fddPreventRemoval();
uint32_t fddGetPersonality();
void fddSetPersonality(uint32_t personality);

// ---- scsi.cpp ----
void scsiProcess();  // the held command, its data (if any) received
const char* scsiCmdName(uint8_t opcode);

// ---- disk.cpp: the back end ----
extern diskInfo_t* curDisk;
extern wait_queue_head_t diskStateQ;  // woken when a request is answered or a disk ends
// Queues one request for the server; a request that cannot be queued is
// failed at once (its completion runs before this returns).
void diskDoit(usbemuDiskRequest_t* request);
bool diskSlotFree();            // no disk, or no request pending
bool diskHostMayUse();          // a disk is in and the unit itself is not writing it
void diskEjectIsr();            // the host ejects (START STOP UNIT)
void diskSignalNotifier();      // SIGUSR1 to the registered process
int diskRequest(kFile* f, unsigned int cmd, void* arg);
void diskRelease(kFile* f);
int diskEject();
void diskSetup();               // before the first request or usblk open

// ---- usblk.cpp ----
extern uint8_t isLinuxWriter;   // /dev/usblk/rw is open
void blockNewDisk(const diskInfo_t* disk);
void blockPRStateChange();      // the host changed its removal lock

}  // namespace usbemu
