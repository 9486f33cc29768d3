// The control tool's help: every command listed once, the summaries in one
// column, nothing wider than a terminal's 80 columns.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "boardctl/commands.h"

namespace {
std::vector<std::string> helpLines() {
  std::istringstream in(controlHelpText());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(Help, FitsEightyColumns) {
  for (const std::string& line : helpLines()) EXPECT_LE(line.size(), 80u) << line;
}

TEST(Help, SummariesStartInOneColumn) {
  const std::vector<std::string> lines = helpLines();
  size_t column = std::string::npos;
  std::vector<controlCommand> all(std::begin(controlCommands), std::end(controlCommands));
  all.insert(all.end(), std::begin(launcherCommands), std::end(launcherCommands));
  for (const controlCommand& c : all) {
    SCOPED_TRACE(std::string(c.name));
    int found = 0;
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string head = "  " + std::string(c.name) + (c.usage.empty() ? "" : " " + std::string(c.usage));
      if (lines[i].rfind(head, 0) != 0 || (lines[i].size() > head.size() && lines[i][head.size()] != ' ')) continue;
      found++;
      // The summary follows on the same line, or alone on the next one when
      // the arguments reach into its column.
      const bool sameLine = lines[i].size() > head.size();
      const std::string& with = sameLine ? lines[i] : lines.at(i + 1);
      const size_t from = sameLine ? head.size() : 0;
      const size_t at = with.find(c.summary, from);
      ASSERT_NE(at, std::string::npos) << with;
      EXPECT_EQ(with.find_first_not_of(' ', from), at) << "only blanks before the summary: " << with;
      EXPECT_EQ(at + c.summary.size(), with.size()) << with;
      if (column == std::string::npos) column = at;
      EXPECT_EQ(at, column) << with;
    }
    EXPECT_EQ(found, 1) << "listed once";
  }
}

// What ./unit ctl runs itself is listed with the rest, the serial console
// with the key that really leaves it.
TEST(Help, ListsTheCommandsTheLauncherRuns) {
  const std::string text = controlHelpText();
  for (const char* head : {"\n  console [N] ", "\n  snmp ", "\n  connect "})
    EXPECT_NE(text.find(head), std::string::npos) << head << " in:\n" << text;
  EXPECT_NE(text.find("; leave: Ctrl-]\n"), std::string::npos) << text;
}
}  // namespace
