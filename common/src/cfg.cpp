// The cfg facade: the table operations on one process-wide current table,
// which a caller may swap for a table of its own.
#include "common/tf.h"

#include <string_view>

namespace {
// Forwards the table calls to the matching tf functions, passing whichever table current points
// at. That pointer is shared by the whole process and starts at ownTable, so a swap through
// cfgChangeDB redirects the reads, writes and file operations of every later caller until the next
// swap.
tfTable_t ownTable = {};
tfEntry_t** current = ownTable;
}  // namespace

const char* cfgGet(const char* key) { return tfGet(current, key); }
uint32_t cfgGetN(const char* key) { return tfGetN(current, key); }
void cfgSet(const char* key, const char* value) { tfSet(current, key, value); }
void cfgSetN(const char* key, uint32_t value) { tfSetN(current, key, value); }
void cfgDelete(const char* key) { tfDelete(current, key); }
int cfgReadText(const char* text) { return tfReadText(current, text); }
int cfgReadFile(const char* path) { return tfReadFile(current, path); }
int cfgWriteFile(const char* path) { return tfWriteFile(current, path); }
int cfgWriteText(char** text) { return tfWriteText(current, text); }
void cfgResetAll() { tfResetAll(current); }
int cfgWalk(tfEntry_t** cursor, const char** key, const char** value) {
  return tfWalk(current, cursor, key, value);
}
int cfgIsDefined(const char* key) { return tfIsDefined(current, key); }

// Only the pointer changes: no entry is copied or freed, so the given table must outlive its time
// as the current one. Pass the result back in to restore the former table.
tfEntry_t** cfgChangeDB(tfTable_t table) {
  tfEntry_t** previous = current;
  current = table;
  return previous;
}

// Judges the name alone, without a lookup: radiusSecret2 matches by prefix, while passwd must
// match whole.
int cfgIsSensitive(const char* key) {
  std::string_view k(key);
  return k.starts_with("user_") || k == "passwd" || k.starts_with("radiusSecret") ||
         k == "snmpRWCommunity";
}
