// Tests of the configuration table, its text form and the cfg facade.
#include "common/tf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testsupport/files.h"

namespace fs = std::filesystem;

namespace {
using testsupport::readFile;
using testsupport::writeFile;
using Contents = std::map<std::string, std::string>;

// A table that frees itself.
struct Table {
  // The table is an array of bucket heads, so handing t to a function lets it change this very
  // table. The empty braces start every bucket as null, which is an empty table.
  tfTable_t t = {};
  Table() = default;
  // A copy would hold the same entry pointers, and both destructors would then free them.
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { tfResetAll(t); }
};

// Everything a walk hands out; fails the test when a key comes twice.
Contents contents(tfTable_t t) {
  Contents seen;
  // A walk starts from a null cursor and keeps its place there between calls, so it must not be
  // touched inside the loop.
  tfEntry_t* cursor = nullptr;
  const char* key;
  const char* value;
  while (tfWalk(t, &cursor, &key, &value) == 0) {
    // emplace refuses a key it already holds and says so in second; plain assignment would hide a
    // repeated key.
    EXPECT_TRUE(seen.emplace(key, value).second) << "key visited twice: " << key;
  }
  return seen;
}

// The writer allocates the text and the caller must free it, so it is copied into a string first
// and tests need not track the buffer.
std::string writeText(tfTable_t t) {
  char* text = nullptr;
  EXPECT_EQ(tfWriteText(t, &text), 0);
  std::string s(text);
  std::free(text);
  return s;
}

// A fresh folder for the files a test writes, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that lives
    // long enough to be read back as the path.
    std::string pattern = (fs::temp_directory_path() / "tf_test.XXXXXX").string();
    // A constructor cannot use ASSERT, and no test can go on without its folder, so the run ends
    // here.
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets a test compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Keys that land in one bucket, found by trying.
std::vector<std::string> keysOfOneBucket(size_t count) {
  // The search must end because tfHash has only 103 results: for count 3, at most 103 * 2 + 1 =
  // 207 keys are tried. The count must be at least 1, since a list is measured only after a key
  // has joined it and would never match 0.
  std::map<uint32_t, std::vector<std::string>> byBucket;
  for (int i = 0;; ++i) {
    std::string key = "key" + std::to_string(i);
    auto& keys = byBucket[tfHash(key.c_str())];
    keys.push_back(key);
    if (keys.size() == count) return keys;
  }
}
}  // namespace

// --- values in the table --------------------------------------------------

TEST(TfTable, ShortValuesLiveInTheEntryLongOnesOnTheHeap) {
  Table t;
  // These lengths sit on the border: 19 characters and the closing NUL fill 20 bytes, and 20
  // characters are the first to need the heap. v20 and w20 share a length but not a text, so a
  // change cannot be missed by comparing lengths.
  const std::string v19(19, 's'), v20(20, 'l'), w20(20, 'w');
  tfSet(t.t, "k", v19.c_str());
  tfEntry_t* entry = nullptr;
  const char *key, *value;
  // After one step the cursor points at the entry just visited. The test keeps that pointer
  // through the later tfSet calls, which relies on a new value being stored in the existing entry
  // and not in a new one.
  ASSERT_EQ(tfWalk(t.t, &entry, &key, &value), 0);
  EXPECT_EQ(entry->longValue, nullptr);
  EXPECT_EQ(tfGet(t.t, "k"), entry->shortValue);
  EXPECT_EQ(std::string(tfGet(t.t, "k")), v19);

  tfSet(t.t, "k", v20.c_str());
  ASSERT_NE(entry->longValue, nullptr);
  const char* held = tfGet(t.t, "k");
  EXPECT_EQ(held, entry->longValue);
  EXPECT_EQ(std::string(held), v20);

  tfSet(t.t, "k", v20.c_str());  // same text: the same copy stays
  EXPECT_EQ(tfGet(t.t, "k"), held);

  // Only the text is compared here, not the address, because the allocator may hand out the same
  // block again.
  tfSet(t.t, "k", w20.c_str());
  EXPECT_EQ(std::string(tfGet(t.t, "k")), w20);

  tfSet(t.t, "k", "x");  // back to short: the heap copy is gone
  EXPECT_EQ(entry->longValue, nullptr);
  EXPECT_STREQ(tfGet(t.t, "k"), "x");
}

// tfGet answers an absent key with an empty text, not null, so only tfIsDefined can tell a missing
// key from one set to nothing.
TEST(TfTable, AbsentEmptyAndDefined) {
  Table t;
  EXPECT_STREQ(tfGet(t.t, "missing"), "");
  EXPECT_EQ(tfGetN(t.t, "missing"), 0u);
  EXPECT_EQ(tfIsDefined(t.t, "missing"), 0);
  tfSet(t.t, "empty", "");
  EXPECT_EQ(tfIsDefined(t.t, "empty"), 1);
  EXPECT_STREQ(tfGet(t.t, "empty"), "");
  // An empty value still gets its line, so the key remains defined after the text is read back.
  EXPECT_EQ(writeText(t.t), "empty=\n");
  tfDelete(t.t, "empty");
  EXPECT_EQ(tfIsDefined(t.t, "empty"), 0);
  tfDelete(t.t, "empty");  // absent: nothing happens
}

TEST(TfTable, GetNReadsBasePrefixes) {
  struct Case {
    const char* text;
    uint32_t expected;
  };
  // The prefix picks the base: 0x or 0X is hexadecimal, a leading 0 octal, anything else decimal.
  // Reading stops at the first character that is no digit of that base, so "017" gives 1 * 8 + 7 =
  // 15, "089" stops right after the 0, and "12abc" gives 12. Without a digit the result is 0.
  const Case cases[] = {
      {"0x1F", 31},         {"0X10", 16},        {"017", 15},          {"089", 0},
      {"4294967295", 4294967295u}, {"3000000000", 3000000000u}, {"12abc", 12}, {"0", 0},
      {"", 0},              {"abc", 0},
  };
  Table t;
  for (const Case& c : cases) {
    tfSet(t.t, "n", c.text);
    EXPECT_EQ(tfGetN(t.t, "n"), c.expected) << "value \"" << c.text << "\"";
  }
  // 4000000000 is above 2147483647, so any step through a signed 32-bit number would show up as a
  // wrong text.
  tfSetN(t.t, "n", 4000000000u);
  EXPECT_STREQ(tfGet(t.t, "n"), "4000000000");
  EXPECT_EQ(tfGetN(t.t, "n"), 4000000000u);
}

TEST(TfTable, HashIsTimes31OfUnsignedBytesMod103) {
  EXPECT_EQ(tfHash(""), 0u);
  EXPECT_EQ(tfHash("a"), 97u);
  // 97 * 31 + 98 = 3105, and 30 * 103 = 3090 leaves bucket 15.
  EXPECT_EQ(tfHash("ab"), (97u * 31 + 98) % 103);
  EXPECT_EQ(tfHash("\xff"), 255u % 103);  // bytes count as unsigned
}

TEST(TfTable, DeletingAnyEntryOfABucketKeepsTheOthers) {
  const std::vector<std::string> keys = keysOfOneBucket(3);
  // Entries go to the head of the bucket: keys[2] is first, keys[0] last.
  for (size_t first : {size_t{2}, size_t{1}, size_t{0}}) {
    // Each round needs a full chain of three. Removing the head changes the table's own slot,
    // while removing the middle or last entry changes the link in the entry before it.
    Table t;
    for (const std::string& k : keys) tfSet(t.t, k.c_str(), ("value of " + k).c_str());
    tfDelete(t.t, keys[first].c_str());
    Contents expected;
    for (size_t i = 0; i < keys.size(); ++i)
      if (i != first) expected[keys[i]] = "value of " + keys[i];
    EXPECT_EQ(contents(t.t), expected) << "deleted position " << first;
  }
}

TEST(TfWalk, VisitsEveryKeyOnceInBucketOrderNewestFirst) {
  Table t;
  const int count = 1000;  // about ten entries per bucket
  for (int i = 0; i < count; ++i) tfSetN(t.t, ("k" + std::to_string(i)).c_str(), static_cast<uint32_t>(i));
  tfEntry_t* cursor = nullptr;
  const char *key, *value;
  int visited = 0;
  uint32_t lastBucket = 0;
  uint32_t lastIndex = 0;
  std::vector<bool> seen(count);
  while (tfWalk(t.t, &cursor, &key, &value) == 0) {
    uint32_t index = static_cast<uint32_t>(std::atoi(key + 1));
    ASSERT_LT(index, static_cast<uint32_t>(count));
    EXPECT_FALSE(seen[index]) << key << " visited twice";
    seen[index] = true;
    EXPECT_EQ(std::to_string(index), value);
    uint32_t bucket = tfHash(key);
    EXPECT_GE(bucket, lastBucket);
    // lastBucket starts at 0 before anything was visited, so without the visited check a first key
    // from bucket 0 would be compared with an index that no key had.
    if (visited > 0 && bucket == lastBucket) {
      // Keys were added with rising numbers, so newest first means falling numbers within a
      // bucket.
      EXPECT_LT(index, lastIndex) << "newer key must come first";
    }
    lastBucket = bucket;
    lastIndex = index;
    ++visited;
  }
  EXPECT_EQ(visited, count);
  // A finished walk stays finished: asking again with the same cursor must not start over at the
  // first bucket.
  EXPECT_EQ(tfWalk(t.t, &cursor, &key, &value), -1);
}

TEST(TfWalk, EmptyTableEndsAtOnce) {
  Table t;
  tfEntry_t* cursor = nullptr;
  const char *key = nullptr, *value = nullptr;
  EXPECT_EQ(tfWalk(t.t, &cursor, &key, &value), -1);
  EXPECT_EQ(cursor, nullptr);
}

// --- keys and broken invariants -------------------------------------------

TEST(TfKeys, ValidKeys) {
  struct Case {
    std::string key;
    int valid;
  };
  // A line feed or carriage return would break the line and "=" would end the key early, so these
  // are refused anywhere. A "#" or a blank does harm only at the front, where the reader takes it
  // for a comment or skips it; inside a key both are fine. The longest key has 28 characters.
  const Case cases[] = {
      {"ip", 1},
      {std::string(28, 'k'), 1},
      {"a b#c\"d", 1},
      {"", 0},
      {std::string(29, 'k'), 0},
      {"a\nb", 0},
      {"a\rb", 0},
      {"a=b", 0},
      {"#a", 0},
      {" a", 0},
      {"\ta", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tfKeyIsValid(c.key.c_str()), c.valid) << "key \"" << c.key << "\"";
}

TEST(TfKeys, LongestKeyIsStoredAndReadBack) {
  Table t, back;
  const std::string key(28, 'k');
  tfSet(t.t, key.c_str(), "v");
  EXPECT_STREQ(tfGet(t.t, key.c_str()), "v");
  // The temporary string from writeText lives until the end of this statement, so its c_str()
  // stays valid during the call.
  tfReadText(back.t, writeText(t.t).c_str());
  EXPECT_EQ(contents(back.t), (Contents{{key, "v"}}));
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
// child writes to standard error, so the table here stays unchanged from one check to the next.
TEST(TfKeysDeathTest, BrokenInvariantsEndTheProcess) {
  Table t;
  const std::string key29(29, 'k');
  // 28 characters pass and 29 do not, so MAX_KEY_LEN is 30. This key also fails tfKeyIsValid, so
  // the expected message shows that the length is checked first.
  EXPECT_DEATH(tfSet(t.t, key29.c_str(), "v"), "strlen\\(key\\) < MAX_KEY_LEN-1");
  for (const char* bad : {"", "a\nb", "a\rb", "a=b", "#a", " a", "\ta"})
    EXPECT_DEATH(tfSet(t.t, bad, "v"), "tfKeyIsValid\\(key\\)") << "key \"" << bad << "\"";
  EXPECT_DEATH(tfSet(t.t, "k", nullptr), "\"value\"");
  const char *key, *value;
  EXPECT_DEATH(tfWalk(t.t, nullptr, &key, &value), "\"state\"");
}

// --- the text form ---------------------------------------------------------

TEST(TfText, WriterQuotesAndEscapesOnlyWhenNeeded) {
  struct Case {
    const char* value;
    const char* line;
  };
  // "#" and "=" need no quotes in a value, because the key has already ended at the first "=". In
  // the last case a stored backslash followed by t is written with two backslashes and a real tab
  // with one, which keeps them apart on reading.
  const Case cases[] = {
      {"", "k=\n"},
      {"plain#=text", "k=plain#=text\n"},
      {"a b", "k=\"a b\"\n"},
      {"q\"b\\t\tc\rl\n", "k=\"q\\\"b\\\\t\\tc\\rl\\n\"\n"},
  };
  for (const Case& c : cases) {
    Table t;
    tfSet(t.t, "k", c.value);
    EXPECT_EQ(writeText(t.t), c.line);
  }
}

TEST(TfText, EveryMixOfSpecialCharactersReadsBack) {
  const char specials[] = {' ', '"', '\\', '\t', '\r', '\n'};
  std::vector<std::string> values = {
      "", std::string(19, 'x'), std::string(20, 'y'), "\"" + std::string(18, ' ') + "\\",
      "\\" + std::string(19, '\n'), "\vvertical\f", "=#value", "\"", "x\"", "\"leading quote only",
  };
  // Each bit of mask selects one of the six characters, so 0 to 63 covers every subset. Mask 5 has
  // bits 0 and 2 and gives a blank followed by a backslash; reversed puts the backslash first.
  for (int mask = 0; mask < 64; ++mask) {
    std::string s;
    for (int bit = 0; bit < 6; ++bit)
      if (mask & (1 << bit)) s += specials[bit];
    std::string reversed(s.rbegin(), s.rend());
    std::string interleaved;
    for (char c : s) interleaved += std::string("x") + c;
    values.push_back(s);
    values.push_back(reversed);
    values.push_back("a" + s);
    values.push_back(reversed + "b");
    values.push_back("a" + interleaved + "b");
    // The 40 letters push the value past the 19-character limit onto the heap, with the special
    // characters at both ends.
    values.push_back(s + std::string(40, 'z') + s);
  }
  Table t;
  Contents expected;
  for (size_t i = 0; i < values.size(); ++i) {
    // The number makes each key unique, which matters because several values are equal, such as
    // the empty ones from mask 0.
    std::string key = "v" + std::to_string(i);
    tfSet(t.t, key.c_str(), values[i].c_str());
    expected[key] = values[i];
  }
  ASSERT_EQ(contents(t.t), expected);

  std::string text = writeText(t.t);
  EXPECT_GT(text.size(), 8192u) << "the writer's buffer must have grown";
  Table back;
  EXPECT_EQ(tfReadText(back.t, text.c_str()), 0);
  EXPECT_EQ(contents(back.t), expected);

  TempDir dir;
  const std::string path = (dir.path / "config.txt").string();
  // The file also starts with a header line, which the reader has to skip as a comment for the
  // contents to match.
  ASSERT_EQ(tfWriteFile(t.t, path.c_str()), 0);
  Table fromFile;
  ASSERT_EQ(tfReadFile(fromFile.t, path.c_str()), 0);
  EXPECT_EQ(contents(fromFile.t), expected);
}

TEST(TfText, ParsesLines) {
  struct Case {
    const char* name;
    std::string text;
    Contents expected;
  };
  const std::string long29(29, 'k'), long300(300, 'k');
  const Case cases[] = {
      {"blanks around = and text after the closing quote",
       "  name  =  \"quoted value\" ignored \"more\"\n", {{"name", "quoted value"}}},
      {"unquoted keeps trailing blanks and inner quotes", "k=a \"b\"  \n", {{"k", "a \"b\"  "}}},
      {"CR LF line ends", "a=1\r\nb=\"two\"\r\n", {{"a", "1"}, {"b", "two"}}},
      {"blank line before a non-blank line", "a=1\n\nb=2\n", {{"a", "1"}, {"b", "2"}}},
      {"white-space-only lines", "a=1\n \t \r\n\n\n   \nb=2", {{"a", "1"}, {"b", "2"}}},
      {"leading blank lines", "\n\n\r\na=1\n", {{"a", "1"}}},
      {"empty value stays on its line", "a=\nb=2\n", {{"a", ""}, {"b", "2"}}},
      {"blanks after = stay on their line", "a= \t\nb=2\n", {{"a", ""}, {"b", "2"}}},
      {"empty quoted value", "a=\"\"\n", {{"a", ""}}},
      {"comments and lines without a key", "#a=1\n=2\nnoequals\n  # x=1\nb=3\n", {{"b", "3"}}},
      {"escapes in quoted and unquoted values", "q=\"a\\\"b\\n\\x\\\\\"\nu=a\\tb\\\"\n",
       {{"q", "a\"b\nx\\"}, {"u", "a\tb\""}}},
      {"unterminated quote ends at the line end", "a=\"abc\nb=2\n", {{"a", "abc"}, {"b", "2"}}},
      {"backslash at the line end does not join lines", "a=ab\\\nb=2\n", {{"a", "ab"}, {"b", "2"}}},
      {"last line without LF", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"a later line replaces an earlier value", "a=1\na=2\n", {{"a", "2"}}},
      {"over-long keys are skipped", long29 + "=x\n" + long300 + "=y\n" + std::string(28, 'k') + "=z\n",
       {{std::string(28, 'k'), "z"}}},
      {"keys holding a CR are skipped", "a\rb=1\nc=2\n", {{"c", "2"}}},
      {"empty text", "", {}},
      {"white space only", " \n\t\r\n", {}},
  };
  for (const Case& c : cases) {
    Table t;
    // Skipped lines are not errors: the result is 0 even when nothing was stored.
    EXPECT_EQ(tfReadText(t.t, c.text.c_str()), 0);
    EXPECT_EQ(contents(t.t), c.expected) << c.name;
  }
}

TEST(TfText, ParseLineReturnsTheNextLine) {
  Table t;
  const char* text = "a=1\n\n  \nb=2";
  const char* next = tfParseLine(t.t, text);
  // "a=1" and its line feed take 4 characters, so the result points at the first blank line, not
  // yet at b.
  EXPECT_EQ(next, text + 4);
  next = tfParseLine(t.t, next);  // skips the blank lines, parses b
  // The last line has no line feed, so the result points at the closing NUL. Null comes only from
  // the next call, when no line is left to parse, and that is what ends a loop over the text.
  EXPECT_EQ(next, text + std::strlen(text));
  EXPECT_EQ(tfParseLine(t.t, next), nullptr);
  EXPECT_EQ(tfParseLine(t.t, "  \n \n"), nullptr);
}

// --- files -----------------------------------------------------------------

TEST(TfFile, ReadsCrLfFileWithBlankLines) {
  Table t;
  ASSERT_EQ(tfReadFile(t.t, UNIT_TEST_FIXTURES "/tf_crlf_blank.txt"), 0);
  EXPECT_EQ(contents(t.t), (Contents{{"first", "1"},
                                     {"name", "Rack 4 \"top\""},
                                     {"trailing", "kept  "},
                                     {"last", "after blank lines"}}));
}

TEST(TfFile, SecondFileWins) {
  TempDir dir;
  writeFile(dir.path / "defaults.txt", "ip=1\nname=base\nonlyBase=b\n");
  writeFile(dir.path / "unit.txt", "name=\"unit 7\"\nonlyUnit=u\n");
  Table t;
  ASSERT_EQ(tfReadFile(t.t, (dir.path / "defaults.txt").c_str()), 0);
  // Reading adds to the table without clearing it, so the order of the two calls decides whose
  // name is kept.
  ASSERT_EQ(tfReadFile(t.t, (dir.path / "unit.txt").c_str()), 0);
  EXPECT_EQ(contents(t.t),
            (Contents{{"ip", "1"}, {"name", "unit 7"}, {"onlyBase", "b"}, {"onlyUnit", "u"}}));
}

TEST(TfFile, ReadFailures) {
  TempDir dir;
  Table t;
  EXPECT_EQ(tfReadFile(t.t, (dir.path / "missing.txt").c_str()), -1);
  EXPECT_EQ(tfReadFile(t.t, dir.path.c_str()), -1);  // a folder cannot be read
  EXPECT_EQ(contents(t.t), Contents{});
}

TEST(TfFile, WriteReplacesTheWholeFilePrivately) {
  TempDir dir;
  const fs::path path = dir.path / "config.txt";
  // The old file is over 5000 bytes, far longer than the new text, so any old bytes left behind
  // would show in the comparison.
  writeFile(path, "old=" + std::string(5000, 'o') + "\nstale=1\n");
  ::chmod(path.c_str(), 0644);
  Table t;
  tfSet(t.t, "ip", "3232235777");
  tfSet(t.t, "name", "unit one");
  ASSERT_EQ(tfWriteFile(t.t, path.c_str()), 0);

  const std::string written = readFile(path);
  EXPECT_EQ(written, std::string(TF_HEADER) + "\n" + writeText(t.t));
  EXPECT_EQ(written.rfind("# auto-generated--will be overwritten\n", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The old file had mode 0644, so 0600 shows that its
  // permissions were not carried over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"config.txt"}) << "no temporary file is left";
}

TEST(TfFile, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  const fs::path path = dir.path / "config.txt";
  const std::string old = "old=1\n";
  writeFile(path, old);
  Table t;
  // Each line has at least 44 bytes, so the text comes to 8800 bytes or more.
  for (int i = 0; i < 200; ++i) tfSet(t.t, ("k" + std::to_string(i)).c_str(), std::string(40, 'v').c_str());

  // The child may write at most 1000 bytes into any file, far less than the text.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going over the size limit raises SIGXFSZ, which by default kills the process; ignored, it
    // lets the write fail with an error that tfWriteFile can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Returning through the test would run the child's copy of the TempDir destructor and delete
    // the folder the parent checks next. _exit also leaves stdio buffers inherited from the parent
    // unflushed.
    _exit(tfWriteFile(t.t, path.c_str()) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "tfWriteFile must report the failed write";
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"config.txt"}) << "the temporary file is removed";

  EXPECT_EQ(tfWriteFile(t.t, (dir.path / "no-such-folder" / "config.txt").c_str()), -1);
}

TEST(TfFile, NullPathWritesToStandardOutput) {
  Table t;
  tfSet(t.t, "k", "v w");
  testing::internal::CaptureStdout();
  EXPECT_EQ(tfWriteFile(t.t, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "# auto-generated--will be overwritten\nk=\"v w\"\n");
}

// --- the cfg facade ----------------------------------------------------------

TEST(CfgFacade, ChangeDBSwapsAndReturnsThePreviousTable) {
  Table mine;
  cfgSet("cfgTestOwn", "own");
  tfEntry_t** own = cfgChangeDB(mine.t);
  EXPECT_NE(own, mine.t);
  EXPECT_EQ(cfgIsDefined("cfgTestOwn"), 0);
  cfgSet("a", "1");
  cfgSetN("n", 42);
  EXPECT_STREQ(tfGet(mine.t, "a"), "1");
  EXPECT_EQ(cfgGetN("n"), 42u);
  cfgReadText("b=\"x y\"\n");
  EXPECT_EQ(contents(mine.t), (Contents{{"a", "1"}, {"b", "x y"}, {"n", "42"}}));

  // The previous table must be current again before mine is destroyed, or the facade would keep
  // pointing at a table that is gone.
  EXPECT_EQ(cfgChangeDB(own), mine.t);
  EXPECT_STREQ(cfgGet("cfgTestOwn"), "own");
  EXPECT_EQ(cfgIsDefined("a"), 0);
  // This table outlives the test, so the key is removed to keep it out of later tests.
  cfgDelete("cfgTestOwn");
  EXPECT_EQ(cfgIsDefined("cfgTestOwn"), 0);
}

TEST(CfgFacade, FileRoundTripOnTheCurrentTable) {
  TempDir dir;
  const std::string path = (dir.path / "cur-config.txt").string();
  Table mine;
  tfEntry_t** own = cfgChangeDB(mine.t);
  cfgSet("name", "a \"quoted\" name");
  ASSERT_EQ(cfgWriteFile(path.c_str()), 0);
  // Emptying the table first proves that the value checked below comes from the file.
  cfgResetAll();
  EXPECT_EQ(contents(mine.t), Contents{});
  ASSERT_EQ(cfgReadFile(path.c_str()), 0);
  EXPECT_STREQ(cfgGet("name"), "a \"quoted\" name");
  char* text = nullptr;
  ASSERT_EQ(cfgWriteText(&text), 0);
  EXPECT_STREQ(text, "name=\"a \\\"quoted\\\" name\"\n");
  std::free(text);
  tfEntry_t* cursor = nullptr;
  const char *key, *value;
  ASSERT_EQ(cfgWalk(&cursor, &key, &value), 0);
  EXPECT_STREQ(key, "name");
  EXPECT_EQ(cfgWalk(&cursor, &key, &value), -1);
  cfgChangeDB(own);
}

TEST(CfgFacade, SensitiveKeys) {
  struct Case {
    const char* key;
    int sensitive;
  };
  // Names starting with "user_" or "radiusSecret" count whatever follows, while "passwd" and
  // "snmpRWCommunity" must match in full. Upper and lower case differ, and the prefix must stand
  // at the very start.
  const Case cases[] = {
      {"user_admin", 1},      {"user_", 1},           {"passwd", 1},         {"radiusSecret", 1},
      {"radiusSecret2", 1},   {"snmpRWCommunity", 1}, {"passwd2", 0},        {"snmpRWCommunity2", 0},
      {"snmpROCommunity", 0}, {"username", 0},        {"User_admin", 0},     {"xuser_", 0},
      {"radiusServer", 0},    {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(cfgIsSensitive(c.key), c.sensitive) << "key \"" << c.key << "\"";
}
