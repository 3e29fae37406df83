#include "base/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace valmor::base {
namespace {

// Fresh anonymous memory that unmaps itself. It begins on a 2 MB boundary,
// so that where huge pages come in they hold no bytes before it.
class Mapping {
 public:
  explicit Mapping(size_t size) : size_(size + kAlign) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    map_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    const uintptr_t at = reinterpret_cast<uintptr_t>(map_);
    data_ = map_ ? map_ + ((kAlign - at % kAlign) % kAlign) : nullptr;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (map_) munmap(map_, size_);
  }
  char* data() const { return data_; }

  // How many pages of [from, to) are in memory; from is on a page boundary.
  size_t ResidentPages(size_t from, size_t to) const {
    if (to <= from) return 0;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((to - from + page - 1) / page);
    if (mincore(data_ + from, to - from, in.data()) != 0) return 0;
    size_t count = 0;
    for (unsigned char c : in) count += c & 1;
    return count;
  }

 private:
  static constexpr size_t kAlign = size_t{2} << 20;
  size_t size_;
  char* map_;
  char* data_;
};

constexpr size_t kSize = (size_t{9} << 20) + 123;  // some pieces and a part of one

// madvise with MADV_POPULATE_WRITE came with Linux 5.14.
bool KernelPopulates() {
  Mapping probe(4096);
  return madvise(probe.data(), 4096, MADV_POPULATE_WRITE) == 0;
}

TEST(Prefaulter, BringsInOnlyWhatIsAllowed) {
  if (!KernelPopulates()) GTEST_SKIP() << "the kernel cannot populate pages";
  constexpr size_t kMB = size_t{1} << 20;
  const struct {
    std::vector<size_t> limits;  // passed to Allow in turn
    size_t end;                  // the pages before it come in, none after it
  } cases[] = {
      {{kSize}, kSize},
      {{2 * kSize}, kSize},  // clamped to the buffer
      {{6 * kMB}, 6 * kMB},
      {{kMB - 5}, 0},                          // less than a piece is kept back...
      {{kMB - 5, kSize}, kSize},               // ...unless it is the end,
      {{3 * kMB, 4 * kMB, 6 * kMB}, 6 * kMB},  // ...or until more comes
  };
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const auto& c : cases) {
    Mapping buf(kSize);
    ASSERT_NE(buf.data(), nullptr);
    const size_t want = (c.end + page - 1) / page;
    {
      Prefaulter prefault(buf.data(), kSize);
      for (size_t limit : c.limits) prefault.Allow(limit);
      // Bounded wait for the thread to get there.
      for (int i = 0; i < 5000 && buf.ResidentPages(0, c.end) < want; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(buf.ResidentPages(0, c.end), want) << c.limits.back();
    EXPECT_EQ(buf.ResidentPages(c.end, kSize), 0u) << c.limits.back();
    // Faulted in, not written: fresh pages still read as zeros.
    EXPECT_EQ(buf.data()[0], 0);
    EXPECT_EQ(buf.data()[kSize - 1], 0);
  }
}

TEST(Prefaulter, OwnerWritesGoOnMeanwhile) {
  Mapping buf(kSize);
  ASSERT_NE(buf.data(), nullptr);
  std::memset(buf.data(), 'a', kSize / 2);  // half of it in use already
  {
    Prefaulter prefault(buf.data(), kSize);
    prefault.Allow(kSize);
    for (size_t at = kSize / 2; at < kSize; at += 4096) {
      buf.data()[at] = static_cast<char>('b' + at % 7);
    }
  }
  for (size_t at = 0; at < kSize / 2; at++) ASSERT_EQ(buf.data()[at], 'a') << at;
  for (size_t at = kSize / 2; at < kSize; at++) {
    const char want = (at - kSize / 2) % 4096 == 0 ? static_cast<char>('b' + at % 7) : 0;
    ASSERT_EQ(buf.data()[at], want) << at;
  }
}

TEST(Prefaulter, EndsAtOnceWhenNothingWasAllowed) {
  Mapping buf(kSize);
  { Prefaulter prefault(buf.data(), kSize); }
  EXPECT_EQ(buf.ResidentPages(0, kSize), 0u);
}

}  // namespace
}  // namespace valmor::base
