// The configuration store: a table of text keys and text values and its
// line-oriented text form ("key=value", quoted and escaped where needed).
#pragma once
#include <cstdint>

inline constexpr int TF_BUCKETS = 103;
inline constexpr int MAX_KEY_LEN = 30;       // key array size; keys hold at most 28 characters
inline constexpr int TF_SHORT_VALUE = 20;    // values under 20 characters live in the entry
inline constexpr const char* TF_HEADER = "# auto-generated--will be overwritten";

struct tfEntry_t {
  tfEntry_t* next;
  char key[MAX_KEY_LEN];
  char shortValue[TF_SHORT_VALUE];
  char* longValue;  // heap copy for values of 20 or more characters, else null
};

// A table is 103 bucket heads; a zero-filled array is an empty table.
using tfTable_t = tfEntry_t* [TF_BUCKETS];

uint32_t tfHash(const char* key);  // bucket index, 0..102

void tfSet(tfTable_t table, const char* key, const char* value);
void tfSetN(tfTable_t table, const char* key, uint32_t value);
const char* tfGet(tfTable_t table, const char* key);
uint32_t tfGetN(tfTable_t table, const char* key);
int tfIsDefined(tfTable_t table, const char* key);
void tfDelete(tfTable_t table, const char* key);
void tfResetAll(tfTable_t table);
// cursor starts as null; 0 with key/value set, -1 when no entry is left.
int tfWalk(tfTable_t table, tfEntry_t** cursor, const char** key, const char** value);
// Parses one line; the start of the next line, or null when the text ends.
const char* tfParseLine(tfTable_t table, const char* text);
int tfReadText(tfTable_t table, const char* text);
int tfReadFile(tfTable_t table, const char* path);
// Renders the table (no header line) into a new heap buffer the caller frees.
int tfWriteText(tfTable_t table, char** text);
// Header line and text to path (replaced by rename) or to stdout when null.
int tfWriteFile(tfTable_t table, const char* path);
// 1 when the key can be written and read back as a key (no line breaks,
// no "=", no leading "#" or white space, 1..28 characters).
int tfKeyIsValid(const char* key);

// The same operations on the process-wide current table.
const char* cfgGet(const char* key);
uint32_t cfgGetN(const char* key);
void cfgSet(const char* key, const char* value);
void cfgSetN(const char* key, uint32_t value);
void cfgDelete(const char* key);
int cfgReadText(const char* text);
int cfgReadFile(const char* path);
int cfgWriteFile(const char* path);
int cfgWriteText(char** text);
void cfgResetAll();
int cfgWalk(tfEntry_t** cursor, const char** key, const char** value);
int cfgIsDefined(const char* key);
// Makes the given table current; returns the table that was current.
tfEntry_t** cfgChangeDB(tfTable_t table);
// 1 for keys whose values are secrets and must not be listed or exported.
int cfgIsSensitive(const char* key);
