// Interrupt lines for the simulated board: drivers take a line with the 2.4
// request_irq/free_irq calls; hardware models drive it level-triggered.
// A handler runs holding the big lock ("interrupts off"), like a real
// interrupt, and runs again for as long as the model keeps the line high.
#pragma once
#include <cerrno>
#include "ksvc/ksvc.h"

struct pt_regs;  // never looked at: handlers keep the kernel's shape

// request_irq flags (values of the 2.4 kernel).
// (the C library's <signal.h> may already define SA_INTERRUPT, with the same value)
#ifndef SA_INTERRUPT
#define SA_INTERRUPT 0x20000000  // fast handler; every handler here runs with the big lock held
#endif
#ifndef SA_SHIRQ
#define SA_SHIRQ 0x04000000      // the line may be shared by several handlers
#endif

inline constexpr unsigned NR_IRQS = 64;

// Takes line `irq` for `handler`. 0; -EINVAL for a bad line or a null handler;
// -EBUSY when the line is taken and not shared by both (SA_SHIRQ).
int request_irq(unsigned int irq, void (*handler)(int, void*, pt_regs*), unsigned long flags,
                const char* devname, void* dev_id);
// Releases the handler registered with dev_id. When it returns, that handler
// is not running and will not run again.
void free_irq(unsigned int irq, void* dev_id);

// Model side: the level of a line. Raising it while nothing holds the big
// lock on this thread runs the handlers at once in the calling thread; from
// inside the big lock (interrupts off) the line waits until the lock is free,
// served by the interrupt thread. A line that is still high after its
// handlers returned is served again; one that stays high through
// KIRQ_STUCK_LIMIT runs in a row is reported and disabled, as the kernel does
// with an interrupt nobody clears.
void kIrqSetLine(unsigned int irq, bool high);
bool kIrqLineHigh(unsigned int irq);
inline constexpr unsigned KIRQ_STUCK_LIMIT = 1000;

// Times the handlers of a line have been run (the /proc/interrupts count),
// and whether the line was disabled as stuck. A new request_irq on a freed
// line starts again from 0 and enabled.
unsigned long kIrqCount(unsigned int irq);
bool kIrqDisabled(unsigned int irq);

// Waits until no raised line is waiting for the interrupt thread (for tests
// and orderly shutdown). Must not be called with the big lock held.
void kIrqSync();
