// The control tool's help text, laid out from the command table.
#include "boardctl/commands.h"

namespace {
constexpr size_t SUMMARY_COLUMN = 32;
}  // namespace

std::string controlHelpText() {
  std::string text = "usage: boardctl [--root DIR] COMMAND [ARGS]\ncommands:\n";
  for (const controlCommand& c : controlCommands) {
    std::string line = "  " + std::string(c.name);
    if (!c.usage.empty()) line += " " + std::string(c.usage);
    if (line.size() + 1 > SUMMARY_COLUMN) {
      text += line + "\n";
      line.clear();
    }
    line.resize(SUMMARY_COLUMN, ' ');
    text += line + std::string(c.summary) + "\n";
  }
  return text;
}
