// Whole files in tests: read one into a string, write one with its folders.
#pragma once
#include <string>
#include <string_view>

namespace testsupport {

// The file's bytes; "" when it is missing or unreadable.
std::string readFile(const std::string& path);
// Creates the folders on the way and replaces the file's contents.
void writeFile(const std::string& path, std::string_view text);
// The file's first line without its newline; "" when it is missing.
std::string firstLine(const std::string& path);

}  // namespace testsupport
