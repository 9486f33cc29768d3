// The callbacks of the group registry, one per group (each in its own file).
#pragma once
#include "web/render.h"

// Declares the callbacks that the renderer's table calls by group name, all with one signature so
// that they fit the same function pointer. The command says what is wanted: gfaInit comes before a
// group's first other command and must return 0, and gfaInsert prints the word. gfaTest answers 0
// or 4 for true and 3 or 5 for false. gfaIter1 returns 0 to enter a loop or 2 or 3 to skip it, and
// gfaIter2 returns 0 for another pass or 2 to finish. A new group needs a declaration here and a
// row in that table.
int groupTest(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupArgs(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupCfg(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupHttp(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupOem(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupUser(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupMisc(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupStatus(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupUsers(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupVersion(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupRadius(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupFile(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupUses(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupLocale(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupWan(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupPrefs(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupMulti(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupPwrctrl(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupDisk(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupBrowse(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupIpmi(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupTavlo(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupTipmi(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);
int groupUpgrade(int command, FILE* out, void* state, int stateSize, uint32_t key, const char* word);

// A group's private state laid over the registry's bytes.
template <typename T>
T& groupState(void* state, int stateSize) {
  // Stops the build if a group's state outgrows the fixed buffer.
  static_assert(sizeof(T) < GROUP_STATE_SIZE);
  (void)stateSize;
  // No constructor or destructor runs on these bytes. They are zeroed when the renderer resets, so
  // T must be a plain type for which all zeros is a usable start.
  return *static_cast<T*>(state);
}
