// The capture child's memory of each video mode it has seen: the phase that
// auto-phase found and the position the picture was centred or moved to, so
// that a mode coming back needs neither again. 128 entries; the one used
// longest ago makes room.
#include <ctime>

#include "rfbs/tune.h"

namespace {
modeMemory_t memory[MODE_MEMORY_ENTRIES];
int current = -1;

uint32_t monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec);
}

uint32_t modeKey(const screen_t* s) { return vmodeHash(&s->vmode) | static_cast<uint32_t>(s->channel) << 24; }

int findEntry(uint32_t key) {
  for (int i = 0; i < MODE_MEMORY_ENTRIES; i++)
    if (memory[i].key == key) return i;
  return -1;
}

int freeOrOldest() {
  int oldest = 0;
  for (int i = 0; i < MODE_MEMORY_ENTRIES; i++) {
    if (memory[i].key == 0) return i;
    if (memory[i].lastUse < memory[oldest].lastUse) oldest = i;
  }
  return oldest;
}
}  // namespace

uint32_t (*videoModeMemoryClock)() = monotonicSeconds;

void videoModeMemory(screen_t* s) {
  const uint32_t key = modeKey(s);
  const int found = findEntry(key);
  if (found >= 0 && memory[found].phase >= 0) {
    modeMemory_t& e = memory[found];
    current = found;
    e.lastUse = videoModeMemoryClock();
    videoSetPhase(e.phase);
    s->autoPhase = 0;
    if (!(s->tuneFlags & TUNE_USER_FIXED) && e.positionValid) {
      s->adjX = e.adjX;
      s->adjY = e.adjY;
      s->tuneFlags = static_cast<uint8_t>((s->tuneFlags | TUNE_CENTRED) & ~TUNE_CENTRE_WANTED);
      s->autoCentre = 0;
    }
    return;
  }
  // A mode whose phase was never found keeps its one entry: a second entry
  // for the same mode would only push out another remembered mode.
  const int i = found >= 0 ? found : freeOrOldest();
  memory[i] = modeMemory_t{key, s->channel, -1, 0, 0, 0, videoModeMemoryClock()};
  current = i;
  s->autoPhase = 1;
  s->phaseProgress = 0;
}

void videoModeMemorySave(screen_t* s) {
  if (current < 0) return;
  modeMemory_t& e = memory[current];
  e.lastUse = videoModeMemoryClock();
  e.channel = s->channel;
  if (e.phase >= 0) e.phase = adcPhase(&s->adc);
  if (s->tuneFlags & (TUNE_USER_FIXED | TUNE_CENTRED)) {
    e.adjX = static_cast<int16_t>(s->adjX);
    e.adjY = static_cast<int16_t>(s->adjY);
    e.positionValid = 1;
  } else {
    e.positionValid = 0;
  }
}

void videoModeMemoryStorePhase(int phase) {
  if (current >= 0) memory[current].phase = phase;
}

const modeMemory_t& videoModeMemoryEntry(int i) { return memory[i]; }
int videoModeMemoryCurrent() { return current; }
void videoModeMemoryReset() {
  for (modeMemory_t& e : memory) e = modeMemory_t{};
  current = -1;
}
