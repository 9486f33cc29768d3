// Text helpers: first line and whole-file readers, trimming, line copying,
// bounded copy and thousands separators.
#include "common/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class UtilFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "utilfiles.XXXXXX").string();
    // mkdtemp fills in the X's inside pattern itself, so the folder's name is taken from pattern
    // after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir / name).string();
    // The unnamed stream closes at the end of this statement, so the content is in the file before
    // the path is returned. Binary mode keeps "\r\n" as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path dir;
};

// Takes ownership of a text from the readers.
std::string take(char* text) {
  // A null pointer would be undefined here, so the readers must hand back an allocated text even
  // for a missing file.
  std::string s = text;
  std::free(text);
  return s;
}
}  // namespace

TEST_F(UtilFiles, ReadFirstLine) {
  struct Case {
    const char* content;  // null: no such file
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "<none>"},
      {"", ""},
      {"   \t \n", ""},
      {"  first line \t\r\nsecond\n", "first line"},
      {"no newline at end", "no newline at end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    std::string path = c.content ? write("f", c.content) : (dir / "missing").string();
    EXPECT_EQ(take(readFirstLine(path.c_str())), c.expected);
  }
  // Of the 3000 characters only the first 1022 come back, with no sign that the line was cut.
  std::string longLine = write("long", std::string(3000, 'x') + "\n");
  EXPECT_EQ(take(readFirstLine(longLine.c_str())), std::string(1022, 'x'));
}

TEST_F(UtilFiles, ReadFileIntoString) {
  EXPECT_EQ(take(readFileIntoString((dir / "missing").c_str())), "");
  EXPECT_EQ(take(readFileIntoString(write("empty", "").c_str())), "");
  std::string big(100000, 'a');
  big[50000] = '\n';
  EXPECT_EQ(take(readFileIntoString(write("big", big).c_str())), big);
  // Files whose size says 0 are read to their end.
  EXPECT_EQ(take(readFileIntoString("/proc/self/status")).rfind("Name:", 0), 0u);
}

// The first character stays even when it is blank: three spaces become one, and "\n\n" becomes
// "\n".
TEST(UtilText, TrimR) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"   ", " "}, {"", ""}, {"abc \t\r\n", "abc"}, {" a b  ", " a b"}, {"x", "x"}, {"\n\n", "\n"},
  };
  for (const Case& c : cases) {
    std::string buffer = c.text;
    EXPECT_EQ(std::string(trimR(buffer.data())), c.expected) << "\"" << c.text << "\"";
  }
}

TEST(UtilText, TrimL) {
  char text[] = " \t\n abc ";
  EXPECT_EQ(trimL(text), text + 4);
  const char* blanks = "   ";
  EXPECT_STREQ(trimL(blanks), "");
}

// The size counts the closing NUL, so size 4 takes at most 3 characters a call: "abcdefgh" comes
// out as "abc", "def" and "gh".
TEST(UtilText, CopyLineSplitsAtEveryKindOfLineEnd) {
  struct Case {
    const char* text;
    size_t size;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one\r\ntwo\r\nthree\r\n", 80, {"one", "two", "three"}},
      {"one\ntwo\nthree", 80, {"one", "two", "three"}},
      {"one\rtwo\r", 80, {"one", "two"}},
      {"one\n\rtwo", 80, {"one", "two"}},        // LF CR is one line end too
      {"one\n\ntwo\r\n\r\n", 80, {"one", "", "two", ""}},  // empty lines stay
      {"abcdefgh\nij", 4, {"abc", "def", "gh", "ij"}},  // long lines are cut
      {"abc\r\nd", 4, {"abc", "d"}},                 // exactly fits: the end is still taken
      {"", 80, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " size " + std::to_string(c.size));
    std::vector<std::string> lines;
    const char* cursor = c.text;
    std::vector<char> dest(c.size);
    // The limit of 20 ends the loop if copyLine ever stops moving the cursor; no case expects more
    // than 4 lines.
    while (*cursor && lines.size() < 20) {
      copyLine(dest.data(), &cursor, c.size);
      lines.emplace_back(dest.data());
    }
    EXPECT_EQ(lines, c.lines);
  }
  // At the end of the text the cursor stays on the NUL and gives an empty line.
  const char* text = "last";
  const char* cursor = text;
  char dest[8];
  copyLine(dest, &cursor, sizeof dest);
  copyLine(dest, &cursor, sizeof dest);
  EXPECT_STREQ(dest, "");
  EXPECT_EQ(cursor, text + 4);
}

TEST(UtilText, Strlcpy) {
  char dest[8];
  std::memset(dest, 'z', sizeof dest);
  // The result is the length of the source, not of the copy, so 11 against a size of 6 tells the
  // caller that the text was cut. The NUL lands at index 5, and the 'z' at index 6 shows that
  // nothing is written beyond the size.
  EXPECT_EQ(strlcpy(dest, "hello world", 6), 11u);
  EXPECT_STREQ(dest, "hello");
  EXPECT_EQ(dest[6], 'z');
  EXPECT_EQ(strlcpy(dest, "hi", sizeof dest), 2u);
  EXPECT_STREQ(dest, "hi");
  EXPECT_EQ(strlcpy(dest, "untouched", 0), 9u);
  EXPECT_STREQ(dest, "hi");
}

// There are at most two separators: whatever lies above the millions stays in one group, as in
// "4294,967,295". That longest text has 12 characters and fits the 16-byte buffer with its NUL.
TEST(UtilText, NumToCommas) {
  struct Case {
    uint32_t number;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},           {999, "999"},           {1000, "1,000"},           {1001, "1,001"},
      {999999, "999,999"}, {1000000, "1,000,000"}, {1234567, "1,234,567"}, {4294967295u, "4294,967,295"},
  };
  for (const Case& c : cases) {
    char buffer[16];
    EXPECT_STREQ(numToCommas(buffer, c.number), c.text) << c.number;
  }
}

TEST(UtilText, FprintCommasUsesCallersFormat) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  fprintCommas(stream, "Sent %s bytes\n", 1048576);
  // The memory stream sets text and size when it is flushed or closed, so text may be read only
  // after this call. The buffer then belongs to the test.
  std::fclose(stream);
  EXPECT_STREQ(text, "Sent 1,048,576 bytes\n");
  std::free(text);
}
