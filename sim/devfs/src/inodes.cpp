// Inode numbers for the paths of the node registry, and the in-flight requests.
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "devfs_internal.h"

namespace {
std::mutex inodeLock;  // protects the two tables
std::vector<std::string> inodePaths = {"", ""};  // index = inode; 0 unused, 1 the root
std::map<std::string, fuse_ino_t, std::less<>> inodeByPath = {{"", FUSE_ROOT_ID}};

std::mutex requestLock;  // protects the set and the flag
std::set<kTask*> requests;
bool interruptAll = false;
}  // namespace

fuse_ino_t devfsInode(const std::string& path) {
  std::lock_guard<std::mutex> g(inodeLock);
  auto it = inodeByPath.find(path);
  if (it != inodeByPath.end()) return it->second;
  fuse_ino_t ino = inodePaths.size();
  inodePaths.push_back(path);
  inodeByPath.emplace(path, ino);
  return ino;
}

bool devfsInodePath(fuse_ino_t ino, std::string* path) {
  std::lock_guard<std::mutex> g(inodeLock);
  if (ino == 0 || ino >= inodePaths.size()) return false;
  *path = inodePaths[ino];
  return true;
}

void devfsRequestBegin(kTask* task) {
  std::lock_guard<std::mutex> g(requestLock);
  requests.insert(task);
  if (interruptAll) kSignalTask(task);
}

void devfsRequestEnd(kTask* task) {
  std::lock_guard<std::mutex> g(requestLock);
  requests.erase(task);
}

void devfsInterruptAll() {
  std::lock_guard<std::mutex> g(requestLock);
  interruptAll = true;
  for (kTask* t : requests) kSignalTask(t);
}

void devfsInterruptReset() {
  std::lock_guard<std::mutex> g(requestLock);
  interruptAll = false;
}
