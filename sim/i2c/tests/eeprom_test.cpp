// The configuration EEPROM as the programs use it: blank cells, sequential
// reads, page writes that wrap inside the page, the write cycle's refusals,
// persistence under the root and the injected faults.
#include <fstream>
#include <iterator>

#include "i2c_fixture.h"

namespace {
// Drives the EEPROM model through the same bus calls a program makes and checks the cells, the
// return values and the injected faults. The tests share one pattern: the fixture loads the model
// under a new root and selects the EEPROM's address, writeAt sends a page, ksvcAdvanceJiffies ends
// the write cycle, and readAll fetches the array for comparison. Time is virtual, so a write cycle
// lasts until a test advances the clock, and a readAll before that would be refused.
constexpr size_t SIZE = 8192;

// The ioctl sets the address for plain read and write calls on this handle. reload() releases the
// open handles, so a test that reloads must open the bus again, and must repeat the ioctl if it
// uses plain transfers.
struct eepromTest : i2cFixture {
  kFile* bus = nullptr;
  void SetUp() override {
    i2cFixture::SetUp();
    load();
    bus = openBus();
    ASSERT_EQ(ioctl(bus, I2C_SLAVE, EEPROM_ADDRESS), 0);
  }
  std::string file() const { return root + "/run/board/eeprom.bin"; }
  // The whole array read as the configuration loader does: pointer to 0, one 8192-byte read.
  std::vector<uint8_t> readAll() {
    std::vector<uint8_t> cells(SIZE);
    EXPECT_EQ(write(bus, {0, 0}), 2);
    EXPECT_EQ(read(bus, cells), static_cast<long>(SIZE));
    return cells;
  }
  // Puts the cell address before the data, high byte first: 0x1ff8 becomes 0x1f, 0xf8. The result
  // counts those two bytes as well, so a full page of 32 returns 34.
  long writeAt(uint16_t addr, std::vector<uint8_t> data) {
    data.insert(data.begin(), {static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)});
    return write(bus, data);
  }
  bool command(std::vector<std::string> words) {
    std::string text;
    return eepromCommand(words, text);
  }
};

// Consecutive values make a misplaced byte visible. They wrap at 256, and the page tests start at
// 0 so that no written byte equals the blank value 0xFF.
std::vector<uint8_t> ramp(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

TEST_F(eepromTest, FreshRootIsBlankAndSavedAsBlank) {
  EXPECT_EQ(readAll(), std::vector<uint8_t>(SIZE, 0xFF));
  std::ifstream in(file(), std::ios::binary);
  std::vector<uint8_t> saved{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(saved, std::vector<uint8_t>(SIZE, 0xFF));
}

TEST_F(eepromTest, SequentialReadCoversTheArrayAndRollsOver) {
  std::vector<uint8_t> pattern(SIZE);
  // i * 7 alone repeats every 256 cells; adding i >> 8 makes those blocks differ. Cell 0 holds 0
  // and cell 0x100 holds 1, so an error in the high address byte shows up.
  for (size_t i = 0; i < SIZE; i++) pattern[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // reload takes it in.
  std::ofstream(file(), std::ios::binary).write(reinterpret_cast<const char*>(pattern.data()), SIZE);
  reload();
  bus = openBus();
  ASSERT_EQ(ioctl(bus, I2C_SLAVE, EEPROM_ADDRESS), 0);

  EXPECT_EQ(readAll(), pattern);
  std::vector<uint8_t> edge(4);
  // The result 2 is the number of messages in the combined transfer, not of bytes read.
  ASSERT_EQ(readSub2(bus, EEPROM_ADDRESS, 0x1ffe, edge), 2);
  EXPECT_EQ(edge, (std::vector<uint8_t>{pattern[0x1ffe], pattern[0x1fff], pattern[0], pattern[1]}));
  // The pointer kept counting: a plain read goes on from there.
  std::vector<uint8_t> next(1);
  ASSERT_EQ(read(bus, next), 1);
  EXPECT_EQ(next[0], pattern[2]);
}

// A write wraps within 32 cells, unlike a read, which runs on through the array. From 0x0070,
// bytes 0 to 15 fill up to 0x007f and byte 16 lands on 0x0060.
TEST_F(eepromTest, PageWritesWrapInsideTheirPage) {
  struct wrapCase {
    const char* what;
    uint16_t addr;
    size_t count;
    std::vector<std::pair<uint16_t, uint8_t>> expect;  // cell, value (every other cell stays 0xFF)
  };
  const wrapCase cases[] = {
      {"whole page", 0x0040, 32, {{0x0040, 0}, {0x005f, 31}}},
      {"starts mid-page, wraps to its start", 0x0070, 32, {{0x0070, 0}, {0x007f, 15}, {0x0060, 16}, {0x006f, 31}}},
      {"last page of the array", 0x1ff8, 12, {{0x1ff8, 0}, {0x1fff, 7}, {0x1fe0, 8}, {0x1fe3, 11}}},
      {"longer than a page: later bytes win", 0x0100, 40, {{0x0100, 32}, {0x0107, 39}, {0x0108, 8}, {0x011f, 31}}},
      {"address bits above the array are ignored", 0xe020, 2, {{0x0020, 0}, {0x0021, 1}}},
  };
  for (const wrapCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case needs blank cells, because the count of written cells below takes anything other
    // than 0xFF as written.
    ASSERT_TRUE(command({"erase"}));
    ASSERT_EQ(writeAt(c.addr, ramp(c.count, 0)), static_cast<long>(c.count + 2));
    ksvcAdvanceJiffies(1);
    std::vector<uint8_t> cells = readAll();
    for (auto [cell, value] : c.expect) EXPECT_EQ(cells[cell], value) << "cell " << cell;
    // Nothing outside the addressed page changed.
    size_t written = 0;
    for (size_t i = 0; i < SIZE; i++)
      if (cells[i] != 0xFF) {
        written++;
        // The mask drops the bits above the array, so 0xe020 is expected in page 1, the page of
        // 0x0020.
        EXPECT_EQ(i / 32, (c.addr & 0x1fff) / 32u) << "cell " << i << " outside the page";
      }
    // With 40 bytes the last 8 overwrite the first 8, so 32 cells have changed, not 40.
    EXPECT_EQ(written, std::min<size_t>(c.count, 32));
    ksvcAdvanceJiffies(1);
  }
}

TEST_F(eepromTest, RefusesTransfersDuringTheWriteCycleOnly) {
  ASSERT_EQ(writeAt(0x0000, ramp(32, 1)), 34);
  // The next page comes at once, as the writer sends it: not acknowledged.
  EXPECT_EQ(writeAt(0x0020, ramp(32, 0x41)), -EREMOTEIO);
  std::vector<uint8_t> one(1);
  EXPECT_EQ(read(bus, one), -EREMOTEIO);
  // The clock on the same bus still answers.
  std::vector<uint8_t> status(1);
  EXPECT_EQ(readSub2(bus, RTC_ADDRESS, 0x3f, status), 2);

  ksvcAdvanceJiffies(1);
  // The same page is accepted once a jiffy has passed, so a refused writer only has to wait and
  // send again.
  EXPECT_EQ(writeAt(0x0020, ramp(32, 0x41)), 34);
  ksvcAdvanceJiffies(1);
  // Setting the pointer alone writes nothing, so it starts no write cycle.
  EXPECT_EQ(write(bus, {0, 0}), 2);
  EXPECT_EQ(write(bus, {0, 0}), 2);
  std::vector<uint8_t> cells = readAll();
  EXPECT_EQ(std::vector<uint8_t>(cells.begin(), cells.begin() + 64),
            [] { auto v = ramp(32, 1); auto w = ramp(32, 0x41); v.insert(v.end(), w.begin(), w.end()); return v; }());
  EXPECT_EQ(cells[64], 0xFF);
}

// The clock is not advanced before the reload: the page must already be saved when the write
// returns, and the write cycle must not outlast the reload. readSub2 carries its own address, so
// no ioctl is needed here.
TEST_F(eepromTest, WrittenCellsSurviveAReload) {
  ASSERT_EQ(writeAt(0x1000, ramp(32, 9)), 34);
  reload();
  bus = openBus();
  std::vector<uint8_t> back(32);
  ASSERT_EQ(readSub2(bus, EEPROM_ADDRESS, 0x1000, back), 2);
  EXPECT_EQ(back, ramp(32, 9));
}

// Pointer writes and reads both use up the count: with 2, the first write and the first read fail
// and the next write succeeds.
TEST_F(eepromTest, RefuseFaultFailsExactlyKTransfers) {
  ASSERT_TRUE(command({"fault", "refuse", "2"}));
  EXPECT_EQ(write(bus, {0, 0}), -EREMOTEIO);
  std::vector<uint8_t> one(1);
  EXPECT_EQ(read(bus, one), -EREMOTEIO);
  EXPECT_EQ(write(bus, {0, 0}), 2);
  EXPECT_EQ(read(bus, one), 1);
  EXPECT_FALSE(command({"fault", "refuse", "many"}));
}

TEST_F(eepromTest, CorruptFaultSpoilsOneByteOfOneReadBack) {
  ASSERT_EQ(writeAt(0x0000, ramp(32, 0x10)), 34);
  ksvcAdvanceJiffies(1);
  // This reference must be read before the fault is armed, since the next read uses the fault up.
  std::vector<uint8_t> clean = readAll();

  ASSERT_TRUE(command({"fault", "corrupt"}));
  std::vector<uint8_t> spoiled = readAll();
  size_t differing = 0;
  for (size_t i = 0; i < SIZE; i++) differing += spoiled[i] != clean[i];
  EXPECT_EQ(differing, 1u);
  EXPECT_NE(spoiled[0], clean[0]);
  EXPECT_EQ(readAll(), clean) << "only one read-back is spoiled, the cells are not";

  ASSERT_TRUE(command({"fault", "corrupt", "0x1234"}));
  spoiled = readAll();
  EXPECT_NE(spoiled[0x1234], clean[0x1234]);
  // Putting the one expected difference right lets the whole-array comparison prove that no other
  // cell was touched.
  spoiled[0x1234] = clean[0x1234];
  EXPECT_EQ(spoiled, clean);
  // Cells run from 0 to 8191, so 8192 is the first number out of range.
  EXPECT_FALSE(command({"fault", "corrupt", "8192"}));
}
TEST_F(eepromTest, StuckFaultKeepsOneCellWhateverIsWritten) {
  ASSERT_TRUE(command({"fault", "stuck", "0x21", "0x5a"}));
  ASSERT_EQ(writeAt(0x0020, ramp(32, 0x10)), 34);
  ksvcAdvanceJiffies(1);
  std::vector<uint8_t> cells = readAll();
  std::vector<uint8_t> expected = ramp(32, 0x10);
  // Cell 0x21 is the second of the page at 0x20, where the ramp wrote 0x11.
  expected[1] = 0x5a;
  EXPECT_EQ(std::vector<uint8_t>(cells.begin() + 0x20, cells.begin() + 0x40), expected);
  EXPECT_EQ(readAll(), cells) << "the cell stays stuck on every read";
  ASSERT_TRUE(command({"fault", "clear"}));
  EXPECT_EQ(readAll()[0x21], 0x11) << "cleared, the cell reads what was written last";
  EXPECT_FALSE(command({"fault", "stuck", "8192", "0"}));
  EXPECT_FALSE(command({"fault", "stuck", "0", "256"}));
}

TEST_F(eepromTest, RefuseWritesFaultStartsAfterNPagesAndSparesReads) {
  ASSERT_TRUE(command({"fault", "refuse-writes", "2", "after", "1"}));
  ASSERT_EQ(writeAt(0x0000, ramp(32, 1)), 34) << "the first page is still written";
  ksvcAdvanceJiffies(1);
  EXPECT_EQ(writeAt(0x0020, ramp(32, 2)), -EREMOTEIO);
  EXPECT_EQ(write(bus, {0, 0}), 2) << "loading the pointer carries no data";
  std::vector<uint8_t> one(1);
  EXPECT_EQ(read(bus, one), 1);
  EXPECT_EQ(writeAt(0x0020, ramp(32, 2)), -EREMOTEIO);
  // This write follows a refused one with no clock advance, so a refused write must not start a
  // write cycle.
  EXPECT_EQ(writeAt(0x0020, ramp(32, 2)), 34) << "two writes refused, the third goes through";
  ksvcAdvanceJiffies(1);
  std::vector<uint8_t> cells = readAll();
  EXPECT_EQ(std::vector<uint8_t>(cells.begin(), cells.begin() + 32), ramp(32, 1));
  EXPECT_EQ(std::vector<uint8_t>(cells.begin() + 32, cells.begin() + 64), ramp(32, 2));
  EXPECT_FALSE(command({"fault", "refuse-writes", "1", "before", "2"}));
}
}  // namespace
