// Remote keys into the host: a key request to the emulated USB keyboard, or
// the key's scan-code bytes in the host's set on the host keyboard port.
#include <cerrno>
#include <cstdio>
#include <span>

#include "indev/indev.h"
#include "indev_internal.h"
#include "keymap/kseq.h"
#include "ps2emu/ps2emu.h"
#include "usbemu/usbemu.h"

int indevHandleVNCKey(indevState_t* state, int down, uint32_t keysym) {
  if (indevUsbInput && state->usbActive) {
    keyEvent_t key{};
    key.keysym = keysym;
    key.down = down ? 1 : 0;
    if (indevTry(indevUsbFd, USBEMU_KBD_SEND, &key) == 0) return 0;
    // Not configured or suspended after all: the PS/2 port still reaches the host.
  }

  kseq_t seq{};
  seq.flags = (down ? 0 : KSEQ_RELEASE) | ((state->leds & 0x01) ? KSEQ_NUMLOCK : 0);
  seq.keysym = keysym;
  if (kseqSymToPS2(state->scanSet, &seq, state->locale) < 0) {
    fprintf(stderr, "indevHandleVNCKey: No representation for keysym: 0x%04x\n", keysym);
    return -1;
  }
  // Every byte must arrive: a lost break code leaves the key held on the host.
  if (indevWriteAll(indevPs2Fd[PS2_PORT_HOST_KBD], std::span(seq.bytes, seq.length), INDEV_HOST_PORT_WAIT_MS) < 0) {
    perror("write /dev/ps2/2");
    return -1;
  }
  return 0;
}
