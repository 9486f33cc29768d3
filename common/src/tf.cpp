// The configuration table: 103 hashed buckets of key/value entries, with
// short values kept inside the entry and longer ones in a heap copy.
#include "common/tf.h"

#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Broken invariants are reported under the source name "tf".
#define TF_ASSERT(expr) ((expr) ? (void)0 : __my_assert(#expr, "tf", __func__, __LINE__))

namespace {
const char* valueOf(const tfEntry_t* e) { return e->longValue ? e->longValue : e->shortValue; }

tfEntry_t* findEntry(tfTable_t table, const char* key) {
  for (tfEntry_t* e = table[tfHash(key)]; e; e = e->next)
    if (std::strcmp(e->key, key) == 0) return e;
  return nullptr;
}

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

uint32_t tfHash(const char* key) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) h = h * 31 + *p;
  return h % TF_BUCKETS;
}

int tfKeyIsValid(const char* key) {
  size_t len = std::strlen(key);
  if (len == 0 || len > MAX_KEY_LEN - 2) return 0;
  // Leading and trailing white space would be trimmed away by the parser.
  if (key[0] == '#' || isWhite(key[0]) || isWhite(key[len - 1])) return 0;
  return std::strpbrk(key, "\n\r=") == nullptr;
}

// Keys come from program code, so a key that the text form cannot carry is a
// program bug and ends the process like any other broken invariant.
void tfSet(tfTable_t table, const char* key, const char* value) {
  TF_ASSERT(value);
  tfEntry_t* e = findEntry(table, key);
  if (!e) {
    TF_ASSERT(strlen(key) < MAX_KEY_LEN-1);
    TF_ASSERT(tfKeyIsValid(key));
    e = static_cast<tfEntry_t*>(std::calloc(1, sizeof(tfEntry_t)));
    if (!e) _die("tfSet", "out of memory");
    std::memcpy(e->key, key, std::strlen(key) + 1);
    uint32_t bucket = tfHash(key);
    e->next = table[bucket];
    table[bucket] = e;
  }
  size_t len = std::strlen(value);
  if (len < TF_SHORT_VALUE) {
    // The value may point into this entry's own storage: copy before freeing.
    std::memmove(e->shortValue, value, len + 1);
    std::free(e->longValue);
    e->longValue = nullptr;
    return;
  }
  if (e->longValue && std::strcmp(e->longValue, value) == 0) return;
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (!copy) _die("tfSet", "out of memory");
  std::memcpy(copy, value, len + 1);
  std::free(e->longValue);
  e->longValue = copy;
}

void tfSetN(tfTable_t table, const char* key, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  tfSet(table, key, text);
}

const char* tfGet(tfTable_t table, const char* key) {
  const tfEntry_t* e = findEntry(table, key);
  return e ? valueOf(e) : "";
}

uint32_t tfGetN(tfTable_t table, const char* key) {
  return static_cast<uint32_t>(std::strtoul(tfGet(table, key), nullptr, 0));
}

int tfIsDefined(tfTable_t table, const char* key) { return findEntry(table, key) != nullptr; }

void tfDelete(tfTable_t table, const char* key) {
  for (tfEntry_t** link = &table[tfHash(key)]; *link; link = &(*link)->next) {
    tfEntry_t* e = *link;
    if (std::strcmp(e->key, key) != 0) continue;
    *link = e->next;
    std::free(e->longValue);
    std::free(e);
    return;
  }
}

void tfResetAll(tfTable_t table) {
  for (int b = 0; b < TF_BUCKETS; ++b) {
    for (tfEntry_t* e = table[b]; e;) {
      tfEntry_t* next = e->next;
      std::free(e->longValue);
      std::free(e);
      e = next;
    }
    table[b] = nullptr;
  }
}

int tfWalk(tfTable_t table, tfEntry_t** state, const char** key, const char** value) {
  TF_ASSERT(state);
  tfEntry_t* next = nullptr;
  int bucket = 0;
  if (*state) {
    next = (*state)->next;
    bucket = static_cast<int>(tfHash((*state)->key)) + 1;
  }
  for (; !next && bucket < TF_BUCKETS; ++bucket) next = table[bucket];
  if (!next) return -1;
  *key = next->key;
  *value = valueOf(next);
  *state = next;
  return 0;
}
