// Helpers the fuzz targets share: a private unit root made once per process,
// files written into it, and an input cut into parts.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/unitroot.h"

namespace fuzz {

// A fresh unit root under /tmp with the given folders, made current for the
// unit's path helper; removed when the process exits normally.
inline const std::string& unitRootOnce(std::initializer_list<const char*> folders = {}) {
  static const std::string root = [&] {
    char tmpl[] = "/tmp/unit-fuzz.XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "";
    if (dir.empty()) abort();
    for (const char* f : folders) std::filesystem::create_directories(dir + f);
    unitRootSet(dir);
    setenv("UNIT_ROOT", dir.c_str(), 1);
    static std::string forExit;
    forExit = dir;
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(forExit, ignored);
    });
    return dir;
  }();
  return root;
}

// Log lines go nowhere: a campaign would otherwise fill the system log.
inline void quietLog() {
  static const bool once = (logSetSink([](int, std::string_view) {}), true);
  (void)once;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The input cut at each occurrence of the separator (a separator no seed
// needs inside a part), always exactly n parts: missing ones are empty, the
// last takes the rest.
inline std::vector<std::string_view> parts(const uint8_t* data, size_t size, std::string_view separator, size_t n) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const size_t at = rest.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(rest.substr(0, at));
    rest.remove_prefix(at + separator.size());
  }
  out.push_back(rest);
  while (out.size() < n) out.push_back({});
  return out;
}

}  // namespace fuzz
