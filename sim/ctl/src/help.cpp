// The control tool's help text, laid out from the command table.
#include "boardctl/commands.h"

namespace {
// The 80-character limit leaves 48 for a summary.
constexpr size_t SUMMARY_COLUMN = 32;

void addRows(std::string& text, std::span<const controlCommand> rows) {
  for (const controlCommand& c : rows) {
    std::string line = "  " + std::string(c.name);
    if (!c.usage.empty()) line += " " + std::string(c.usage);
    // The extra 1 keeps a space before the summary: 31 characters still fit, 32 go on a line of
    // their own.
    if (line.size() + 1 > SUMMARY_COLUMN) {
      text += line + "\n";
      line.clear();
    }
    // Pads a short line, or makes the cleared one a blank indent.
    line.resize(SUMMARY_COLUMN, ' ');
    text += line + std::string(c.summary) + "\n";
  }
}
}  // namespace

std::string controlHelpText() {
  std::string text = "usage: boardctl [--root DIR] COMMAND [ARGS]\ncommands:\n";
  addRows(text, controlCommands);
  text += "through ./unit ctl only:\n";
  addRows(text, launcherCommands);
  return text;
}
