// Internals shared by the scheduler's files: the capture as a pixel source,
// the monotonic time stamps of the record, and the time the next pass is due.
#pragma once
#include <sys/time.h>

#include <cstdint>

#include "rfbs/encode.h"

struct vncClient_t;

// The earliest time (clockNowMs) at which a held-back pass (pacing, scaled
// views) can send; the main loop sleeps until then instead of spinning.
extern int64_t vncNextPassMs;

// The screen record's tiles as the encoders read them.
pixelSource_t vncCaptureSource(const vncClient_t* cl);
// lastUpdateTime holds monotonic milliseconds (clockNowMs) as a timeval.
int64_t vncTimevalMs(const struct timeval& tv);
struct timeval vncMsTimeval(int64_t ms);
