// Internals of the flash model: the storage with its NOR rules, shared by the
// MTD character, MTD block and "mem" nodes.
#pragma once
#include <mutex>

#include "flashmodel/flashmodel.h"
#include "ksvc/ksvc.h"

// One MTD device: the whole flash (mtd0) or a partition.
struct mtdDevice {
  int index;
  uint32_t offset;  // within the flash
  uint32_t size;
};

// Guards the storage, the fault counters and the change hook.
std::mutex& flashLock();

// On offsets within the flash, with flashLock() held; 0 or a negative errno.
int flashReadRaw(uint32_t offset, std::span<uint8_t> out);
// Programs bytes the NOR way: each cell keeps only the bits both it and the data have.
int flashProgram(uint32_t offset, std::span<const uint8_t> data);
// Erases whole blocks to 0xFF.
int flashErase(uint32_t offset, uint32_t len);
// Takes one pending erase fault, if any: true when this erase is to fail silently.
bool flashTakeEraseFault();
int flashSync();

// The node files: register / unregister their nodes for `devices`.
int mtdcharRegister(std::span<mtdDevice> devices);
void mtdcharUnregister(std::span<mtdDevice> devices);
int mtdblockRegister(std::span<mtdDevice> devices);
void mtdblockUnregister(std::span<mtdDevice> devices);
int devmemRegister();
void devmemUnregister();
// Tells the change hook (if any) about a changed range; without flashLock() held.
void flashChanged(uint32_t offset, uint64_t len);
