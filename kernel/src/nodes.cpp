// The device-node registry the FUSE layer walks, and opening a node.
#include <cstdlib>
#include <map>
#include <set>
#include "ksvc_internal.h"

namespace {
std::mutex nodesMutex;
// Keyed by path and sorted, so everything below one directory lies in a single run that
// lower_bound can find. std::less<> lets a string_view be looked up directly.
std::map<std::string, kNode, std::less<>> nodes;
// Raised on each change of the registry, so a caller can compare two readings to notice one. Being
// atomic, it is read without nodesMutex.
std::atomic<unsigned> generation{0};

// Paths are relative. Two dots in a row are refused anywhere, even inside a name.
bool validPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  return p.find("//") == std::string_view::npos && p.find("..") == std::string_view::npos;
}

// Takes the digits at the very end: "ps2/3" gives 3, "usbemu" gives 0.
unsigned trailingNumber(std::string_view p) {
  size_t i = p.size();
  while (i > 0 && p[i - 1] >= '0' && p[i - 1] <= '9') i--;
  return i == p.size() ? 0 : static_cast<unsigned>(strtoul(std::string(p.substr(i)).c_str(), nullptr, 10));
}
}  // namespace

// Besides exact duplicates, both directions of nesting are refused: with "ps2/0" present, "ps2"
// fails, and the reverse. Comparing with the slash appended keeps "ps2" and "ps20" apart.
int kRegisterNodeMinor(const char* devPath, const file_operations* fops, void* devData, mode_t mode, unsigned minor) {
  if (!devPath || !fops || !validPath(devPath)) return -EINVAL;
  std::lock_guard<std::mutex> lk(nodesMutex);
  std::string path(devPath);
  if (nodes.count(path)) return -EEXIST;
  // A node cannot sit where a directory of nodes is, nor below another node.
  for (auto& [p, n] : nodes)
    if (p.compare(0, path.size() + 1, path + "/") == 0 || path.compare(0, p.size() + 1, p + "/") == 0) return -EEXIST;
  nodes[path] = kNode{path, fops, devData, mode, minor};
  generation++;
  return 0;
}

int kRegisterNode(const char* devPath, const file_operations* fops, void* devData, mode_t mode) {
  return kRegisterNodeMinor(devPath, fops, devData, mode, devPath ? trailingNumber(devPath) : 0);
}

int kUnregisterNode(const char* devPath) {
  std::lock_guard<std::mutex> lk(nodesMutex);
  if (!nodes.erase(std::string(devPath ? devPath : ""))) return -ENOENT;
  generation++;
  return 0;
}

bool kLookupNode(std::string_view devPath, kNode* out) {
  std::lock_guard<std::mutex> lk(nodesMutex);
  auto it = nodes.find(devPath);
  if (it == nodes.end()) return false;
  // A null out makes this a plain existence test.
  if (out) *out = it->second;
  return true;
}

bool kIsNodeDir(std::string_view devPath) {
  if (devPath.empty()) return true;
  std::lock_guard<std::mutex> lk(nodesMutex);
  std::string prefix = std::string(devPath) + "/";
  // The first key not below "ps2/" is a child of ps2 if there is one.
  auto it = nodes.lower_bound(prefix);
  return it != nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> kListNodeDir(std::string_view devPath) {
  std::string prefix = devPath.empty() ? "" : std::string(devPath) + "/";
  std::set<std::string> names;
  std::lock_guard<std::mutex> lk(nodesMutex);
  for (auto it = nodes.lower_bound(prefix); it != nodes.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    std::string rest = it->first.substr(prefix.size());
    // Just the next path component is kept, and the set merges repeats: "ps2/0" and "ps2/3" both
    // list as "ps2" at the root.
    names.insert(rest.substr(0, rest.find('/')));
  }
  return {names.begin(), names.end()};
}

unsigned kNodeGeneration() { return generation; }

// Works on a copy of the node, so the open callback runs without nodesMutex and a later unregister
// leaves the open file's fields alone.
int kFileOpen(const char* devPath, unsigned flags, kFile** out) {
  kNode node;
  if (!devPath || !kLookupNode(devPath, &node)) return -ENOENT;
  auto* f = new kFile;
  f->f_flags = flags;
  f->devData = node.devData;
  f->minor = node.minor;
  f->f_op = node.fops;
  f->openerPid = kCurrent()->pid;
  f->node = node;
  int rc = f->f_op->open ? f->f_op->open(f) : 0;
  // A failed open frees the file and leaves *out untouched; a positive result counts as success.
  if (rc < 0) {
    delete f;
    return rc;
  }
  *out = f;
  return 0;
}

int kFileRelease(kFile* f) {
  if (!f) return -EBADF;
  int rc = f->f_op->release ? f->f_op->release(f) : 0;
  // The file is freed even when release reports an error.
  delete f;
  return rc;
}

namespace ksvc {
void dropAllNodes() {
  std::lock_guard<std::mutex> lk(nodesMutex);
  if (!nodes.empty()) generation++;
  nodes.clear();
}
}  // namespace ksvc
