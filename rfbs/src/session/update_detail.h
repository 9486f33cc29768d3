// Internals shared by the scheduler's files: the capture as a pixel source
// and the monotonic time stamps of the record.
#pragma once
#include <sys/time.h>

#include <cstdint>

#include "rfbs/encode.h"

struct vncClient_t;

// The screen record's tiles as the encoders read them.
pixelSource_t vncCaptureSource(const vncClient_t* cl);
// lastUpdateTime holds monotonic milliseconds (clockNowMs) as a timeval.
int64_t vncTimevalMs(const struct timeval& tv);
struct timeval vncMsTimeval(int64_t ms);
