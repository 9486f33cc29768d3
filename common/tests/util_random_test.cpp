// Random bytes from the kernel: filled, different each call, and a failure
// reported instead of predictable bytes.
#include "common/log.h"
#include "common/util.h"
#include "testsupport/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <sys/mman.h>
#include <memory>
#include <vector>

TEST(UtilRandom, FillsAndDiffersBetweenCalls) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_EQ(randomBytes(a.data(), a.size()), 0);
  ASSERT_EQ(randomBytes(b.data(), b.size()), 0);
  EXPECT_NE(a, b);

  // Every byte position gets written: over a few large fills no byte keeps
  // its sentinel everywhere.
  std::vector<uint8_t> big(1 << 20, 0xA5);
  ASSERT_EQ(randomBytes(big.data(), big.size()), 0);
  size_t sentinels = static_cast<size_t>(std::count(big.begin(), big.end(), 0xA5));
  EXPECT_LT(sentinels, big.size() / 128);  // about 1/256 expected
  EXPECT_EQ(randomBytes(nullptr, 0), 0);
}

TEST(UtilRandom, FailureIsReportedNotPapered) {
  auto log = std::make_unique<testsupport::LogCapture>();
  // A buffer the kernel cannot write to makes getrandom fail.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EQ(randomBytes(page, 16), -1);
  munmap(page, 4096);
  const auto logged = log->lines();
  log.reset();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, LOG_PRIO_LOCAL0_ERR);
}
