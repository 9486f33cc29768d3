// Turns a key record (keysym or key number, press or release, modifier state)
// into the PS/2 bytes for the host's scan set, and prints records for debugging.
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "keymap/keytables.h"
#include "keymap/kseq.h"
#include "keymap_assert.h"

int kseqSymToPS2(int scanSet, kseq_t* seq, int locale) {
  if (seq->length && seq->scanSet == scanSet) return 0;

  if (seq->keynum == 0) {
    uint8_t needsNumlock = 0;
    const ks2knEntry_t* row = keysymToKey(seq->keysym, nullptr, nullptr, &needsNumlock);
    if (!row) {
      fprintf(stderr, "No keynumber known for keysym: 0x%04x (lc=%d)\n", seq->keysym, locale);
      logIt(LOG_PRIO_LOCAL0_NOTICE, "No keynumber known for keysym: 0x%04x in locale %d.\n", seq->keysym, locale);
      return -1;
    }
    seq->keynum = row->keynum;
    if (!(seq->flags & KSEQ_RELEASE) && needsNumlock && !(seq->flags & KSEQ_NUMLOCK))
      logIt(LOG_PRIO_LOCAL0_NOTICE,
            "Need Numlock active to reproduce key, but it isn't active. Might get wrong thing.");
  }

  if (seq->keynum > KEYNUM_MAX) {
    fprintf(stderr, "Keynum too high (%d)\n", seq->keynum);
    return -1;
  }
  KEYMAP_ASSERT(scanSet >= 1, "ps2tx");
  KEYMAP_ASSERT(scanSet <= 3, "ps2tx");

  uint8_t bytes[KSEQ_MAX_BYTES];
  uint8_t length = 0;
  if (keynumToSequence(seq->keynum, scanSet, static_cast<uint16_t>(seq->flags & 0xFFFF),
                       (seq->flags & KSEQ_RELEASE) != 0, bytes, &length) == 0) {
    memcpy(seq->bytes, bytes, length);
    seq->scanSet = static_cast<uint8_t>(scanSet);
    seq->length = length;
    return 0;
  }

  // Bytes still held from another scan set are never passed off as this
  // set's: the host would read them as a different key.
  fprintf(stderr, "No PS/2 sequence for keynum %d, keysym=0x%x\n", seq->keynum, seq->keysym);
  return -1;
}

const char* kseqString(const kseq_t* seq) {
  static char line[80];
  int used = snprintf(line, sizeof line, "%s key num=%d sym=%04x", (seq->flags & KSEQ_RELEASE) ? "release" : "press",
                      seq->keynum, seq->keysym);
  if (seq->length) {
    // The record belongs to the caller: never read past its byte array.
    int count = seq->length < KSEQ_MAX_BYTES ? seq->length : KSEQ_MAX_BYTES;
    used += snprintf(line + used, sizeof line - used, " PS2: set=%d l=%d: ", seq->scanSet, seq->length);
    for (int i = 0; i < count && used < static_cast<int>(sizeof line); i++)
      used += snprintf(line + used, sizeof line - used, "%02x ", seq->bytes[i]);
  }
  return line;
}
