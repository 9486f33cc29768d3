// The page renderer: pages under the working directory are sent as they are
// (raw files), run (program pages) or rendered (templates), in which commands
// between carets insert values, test conditions and repeat blocks using
// named groups of callbacks.
//
// Template commands: "^^" a caret; "^group.word^" insert; "^?group.word^" and
// "^?!group.word^" test and negated test (the block up to "^/group.word^" is
// skipped when the test fails); "^*group^" ... "^.group^" a loop.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Commands a group callback is called with, and what it answers.
enum groupAction_t : int {
  gfaInit = 0,    // 0 success; anything else: "[init failed]", tried again next time
  gfaInsert = 1,  // write the word's value; result ignored
  gfaIter1 = 2,   // loop start: 0 run the body, 2 or 3 empty loop
  gfaIter2 = 3,   // loop next: 0 run the body again, 2 finished
  gfaTest = 4,    // 0 or 4 true, 3 or 5 false
};
inline constexpr int GROUP_STATE_SIZE = 320;
inline constexpr int MAX_SKIP_NESTING = 16;
inline constexpr int RENDER_GROUP_COUNT = 24;

// (command, output, private state, its size, word key, word text).
using groupFunc_t = int (*)(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);

struct renderGroup_t {
  const char* name;
  groupFunc_t callback;
  alignas(8) unsigned char state[GROUP_STATE_SIZE];
  long loopStart;  // read position after the loop-start command; 0 when no loop runs
  uint8_t initDone;
  uint8_t loopDone;
  uint8_t skipAll;
  int32_t skipDepth;
  uint32_t skipKeys[MAX_SKIP_NESTING];
  uint8_t skipFlags[MAX_SKIP_NESTING];
};

// A word's key: its first four bytes as a big-endian number, zero-padded.
constexpr uint32_t wordKey(std::string_view word) {
  uint32_t key = 0;
  for (size_t i = 0; i < 4; i++)
    key = (key << 8) | (i < word.size() ? static_cast<uint8_t>(word[i]) : 0u);
  return key;
}

// Opens a page of the working directory: a name with a "/" at position 4 or
// later is cut there (the rest is extra path for the page), at most 79
// characters. 0, or -1 when it cannot be opened.
int renOpenPage(const char* name);
// The file renOpenPage opens for that page name.
std::string renPageFile(const char* name);
// Opens a file that is sent unchanged whatever its extension.
int renOpenRaw(const char* path);
// Sends an open stream (a command's output) as a raw page of unknown length;
// the name only gives the extension for the content type.
void renSetStream(FILE* stream, const char* name);
int renIsRaw();
int renIsTemplate();
long renContentLength();  // -1 when unknown and for templates
const char* renPath();
// By the extension; null for a page that writes its own headers.
const char* renContentType();
// Sends the open page on `out` and closes it.
void renSendURL(FILE* out);
// Runs one command (the text between the carets) against `out`.
void insertCmd(const char* command, FILE* out);
// Renders a whole template text (tests and error pages); loops need a page
// stream, so this goes through a temporary stream.
void renRenderText(std::string_view text, FILE* out);
// Forgets every group's state and the open page (a fresh request).
void renReset();
// The registry (for tests that look at a group's stack).
renderGroup_t* renFindGroup(std::string_view name);

// What groups write: outside text HTML-escaped, formatted values likewise.
void renPutText(FILE* out, std::string_view text);
void renPutf(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "['%s' unknown]" with the word, escaped.
void renUnknown(FILE* out, const char* word);
