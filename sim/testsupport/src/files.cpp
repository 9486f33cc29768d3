#include "testsupport/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

std::string readFile(const std::string& path) {
  // A file under /proc of a process that ends meanwhile fails to read ("No
  // such process"), which the stream reports by throwing: it reads as empty.
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

void writeFile(const std::string& path, std::string_view text) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string firstLine(const std::string& path) {
  std::string line;
  std::getline(std::ifstream(path), line);
  return line;
}

}  // namespace testsupport
