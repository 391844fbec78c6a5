// Status words, the size-query helper, ZM_swap and ROUNDUP, the mutex and the arena.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zm/core/container.h"
#include "zm/core/mutex.h"
#include "zm/core/status.h"

namespace {

using namespace zm;

// The outside code goes into the upper half of the word and the library's own code stays in the
// lower: 5 with 0x404 gives 0x50404, while 0x12345678 loses its 0x1234.
TEST(ZmStatus, OutsideCodeKeepsOnlyItsLowSixteenBits) {
  EXPECT_EQ(zm::make_status(k_mutex_create, 5), 0x50404);
  EXPECT_EQ(zm::make_status(k_random_toolkit, 0x12345678u), static_cast<zm_status>(0x56780422u));
  EXPECT_EQ(zm::make_status(k_mutex_wait, 0x80), 0x800406);
  EXPECT_EQ(zm::status_code(zm::make_status(k_rsa_verify, 0xFFFF)), zm::k_rsa_verify);
  EXPECT_EQ(zm::status_outside(zm::make_status(k_rsa_verify, 0xFFFF)), 0xFFFFu);
}

TEST(ZmStatus, SizeQueryProtocol) {
  const std::uint8_t result[] = {1, 2, 3, 4};
  std::uint32_t capacity = 0;
  EXPECT_EQ(zm::write_out(result, 4, nullptr, &capacity), 0);  // a query never gives 0x401
  EXPECT_EQ(capacity, 4u);

  std::uint8_t small[3] = {};
  capacity = 3;
  // A buffer that is too small leaves capacity at 3 and does not report the 4 octets needed; for
  // that the caller queries with a null buffer. Success lowers capacity to the octets written,
  // below from 8 to 4.
  EXPECT_EQ(zm::write_out(result, 4, small, &capacity), k_buffer_too_small);
  EXPECT_EQ(capacity, 3u);

  std::uint8_t big[8] = {};
  capacity = 8;
  EXPECT_EQ(zm::write_out(result, 4, big, &capacity), 0);
  EXPECT_EQ(capacity, 4u);
  EXPECT_EQ(std::memcmp(big, result, 4), 0);
  EXPECT_EQ(zm::write_out(result, 4, big, nullptr), k_bad_argument);
}

// guarded keeps exceptions from the C edge: an allocation failure is "memory short", any other
// exception a fault of the library, reported once and answered with the internal-failure status,
// never the caller's "bad argument".
std::vector<std::string> g_reported;
// The reporter takes no context pointer, so messages go to a global. Each is copied into a string
// because an exception's text need not outlive the exception.
void record_failure(const char* message) noexcept { g_reported.emplace_back(message); }

TEST(ZmStatus, GuardedMapsExceptionsToStatuses) {
  set_failure_reporter(record_failure);
  g_reported.clear();
  EXPECT_EQ(guarded([]() -> zm_status { return k_der_missing; }), k_der_missing);
  EXPECT_EQ(guarded([]() -> zm_status { throw std::bad_alloc(); }), k_memory_short);
  // Running out of memory is not reported, so the two throws that follow account for both entries
  // counted below.
  EXPECT_TRUE(g_reported.empty());
  EXPECT_EQ(guarded([]() -> zm_status { throw std::logic_error("slot table out of order"); }),
            k_internal_failure);
  // An int carries no what() text, yet the reporter must still receive a non-empty message.
  EXPECT_EQ(guarded([]() -> zm_status { throw 7; }), k_internal_failure);
  set_failure_reporter(nullptr);
  ASSERT_EQ(g_reported.size(), 2u);
  EXPECT_EQ(g_reported[0], "slot table out of order");
  EXPECT_FALSE(g_reported[1].empty());
  EXPECT_NE(k_internal_failure, k_bad_argument);
}

// ROUNDUP gives the next power of two and keeps exact powers: 5 becomes 8 and 64 stays 64. Above
// 2^31 no power of two fits in 32 bits and the result is 0.
TEST(ZmStatus, RoundUp) {
  const struct {
    std::uint32_t in, out;
  } cases[] = {{0, 0},
               {1, 1},
               {2, 2},
               {3, 4},
               {5, 8},
               {64, 64},
               {(1u << 30) + 1, 1u << 31},
               {1u << 31, 1u << 31},
               {(1u << 31) + 1, 0},
               {0xFFFFFFFFu, 0}};
  for (const auto& c : cases) EXPECT_EQ(ROUNDUP(c.in), c.out) << c.in;
}

TEST(ZmStatus, Swap) {
  std::uint8_t three[] = {1, 2, 3};
  ZM_swap(three, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(three, three + 3), (std::vector<std::uint8_t>{3, 2, 1}));
  std::uint8_t four[] = {1, 2, 3, 4};
  ZM_swap(four, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(four, four + 4), (std::vector<std::uint8_t>{4, 3, 2, 1}));
  std::uint8_t one[] = {7};
  ZM_swap(one, 1);
  ZM_swap(one, 0);
  EXPECT_EQ(one[0], 7);
}

// Holds are counted: after two locks and one unlock the owner still has one, so the foreign unlock
// meets a held mutex, the owner's second unlock succeeds and its third fails.
TEST(ZmMutex, RecursiveForItsOwnerAndExclusiveForOthers) {
  zm_mutex* m = nullptr;
  ASSERT_EQ(ZM_create_mutex(&m), 0);
  ASSERT_EQ(m->lock(m), 0);
  ASSERT_EQ(m->lock(m), 0);  // the owner takes it again
  EXPECT_EQ(m->unlock(m), 0);

  // Another thread cannot release what it does not own.
  zm_status foreign = 0;
  std::thread([&] { foreign = m->unlock(m); }).join();
  EXPECT_EQ(zm::status_code(foreign), zm::k_mutex_release);
  EXPECT_NE(zm::status_outside(foreign), 0u);

  EXPECT_EQ(m->unlock(m), 0);
  EXPECT_EQ(zm::status_code(m->unlock(m)), zm::k_mutex_release);  // no longer owned
  EXPECT_EQ(ZM_release_mutex(m), 0);
}

TEST(ZmMutex, CountsStayConsistentAcrossThreads) {
  zm_mutex* m = nullptr;
  ASSERT_EQ(ZM_create_mutex(&m), 0);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(m->lock(m), 0);
        // counter is a plain int ordered only by the mutex, so broken exclusion can lose
        // increments and leave the total below 4 x 1000.
        ++counter;
        ASSERT_EQ(m->unlock(m), 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  EXPECT_EQ(ZM_release_mutex(m), 0);
}

TEST(ZmMutex, AbandonedByItsOwnerThread) {
  zm_mutex* m = nullptr;
  ASSERT_EQ(ZM_create_mutex(&m), 0);
  std::thread([&] { ASSERT_EQ(m->lock(m), 0); }).join();  // ends holding it
  // 0x800406 is make_status(k_mutex_wait, 0x80), a non-zero status that still grants ownership. A
  // caller that took it for a plain failure would leave the mutex locked.
  EXPECT_EQ(m->lock(m), 0x800406);                        // ... and the waiter now owns it
  EXPECT_EQ(m->unlock(m), 0);
  EXPECT_EQ(ZM_release_mutex(m), 0);
}

TEST(ZmMutex, NullArguments) {
  EXPECT_EQ(ZM_release_mutex(nullptr), k_bad_argument);
  zm_mutex* m = nullptr;
  ASSERT_EQ(ZM_create_mutex(&m), 0);
  // The real handle is kept aside and put back before the release, which needs it.
  void* handle = m->handle;
  m->handle = nullptr;
  EXPECT_EQ(m->lock(m), k_bad_argument);
  EXPECT_EQ(m->unlock(m), k_bad_argument);
  EXPECT_EQ(m->lock(nullptr), k_bad_argument);
  m->handle = handle;
  EXPECT_EQ(ZM_release_mutex(m), 0);
}

// A test must call make before the other helpers, which use arena_ unchecked. TearDown releases
// the arena, so the tests do not.
class ZmArena : public ::testing::Test {
 protected:
  void make(std::uint32_t first) { ASSERT_EQ(ZM_freight_container(first, &arena_), 0); }
  void TearDown() override {
    if (arena_ != nullptr) {
      EXPECT_EQ(ZM_release_container(arena_), 0);
    }
  }
  void* alloc(std::uint32_t size) {
    void* p = nullptr;
    EXPECT_EQ(arena_->alloc(arena_, size, &p), 0);
    return p;
  }
  int block_count() const {
    int n = 0;
    for (auto* b = arena_->first; b != nullptr; b = b->next) ++n;
    return n;
  }
  zm_container* arena_ = nullptr;
};

TEST_F(ZmArena, BlocksGrowAndNeverShrink) {
  make(100);
  auto* a = static_cast<std::uint8_t*>(alloc(64));
  auto* b = static_cast<std::uint8_t*>(alloc(36));
  EXPECT_EQ(b, a + 64);  // contiguous, fills the block exactly
  EXPECT_EQ(block_count(), 1);
  EXPECT_EQ(arena_->current->remaining, 0u);
  alloc(1);
  EXPECT_EQ(block_count(), 2);
  // 64 + 36 filled the first block, so one octet needs a new one, which takes the previous
  // capacity, 100, rather than 1. The next request, 500, exceeds the 99 left and sets the block
  // size itself.
  EXPECT_EQ(arena_->current->capacity, 100u);
  alloc(500);
  EXPECT_EQ(arena_->current->capacity, 500u);
  alloc(1);
  alloc(500);
  EXPECT_GE(arena_->current->capacity, 500u);
  for (auto* blk = arena_->first; blk != nullptr; blk = blk->next) {
    EXPECT_EQ(blk->cursor, blk->base + blk->capacity - blk->remaining);
  }
}

// Alignment depends on the size asked for: 72 octets land on a multiple of 8 and 4 octets on a
// multiple of 4, while 5 and 3 pack directly. One block of 256 holds them all, which the adjacency
// check needs.
TEST_F(ZmArena, CellsAreAlignedForTheirRecords) {
  make(256);
  alloc(1);             // an identifier cell
  auto* p = alloc(72);  // a node-sized record
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
  alloc(3);
  auto* q = alloc(4);  // a 32-bit cell
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 4, 0u);
  auto* r = static_cast<std::uint8_t*>(alloc(5));
  auto* s = static_cast<std::uint8_t*>(alloc(3));
  EXPECT_EQ(s, r + 5);  // odd-sized octet buffers pack with no padding
}

TEST_F(ZmArena, FirstBlockOfZero) {
  make(0);
  void* p = alloc(0);
  (void)p;
  alloc(40);
  EXPECT_EQ(arena_->current->capacity, 40u);
}

// A zero-size request uses nothing up, so its pointer is no distinct cell: a later request can
// return the same address.
TEST_F(ZmArena, ZeroSizeReturnsTheCursor) {
  make(32);
  alloc(8);
  std::uint8_t* before = arena_->current->cursor;
  EXPECT_EQ(alloc(0), before);
  EXPECT_EQ(arena_->current->cursor, before);
}

TEST_F(ZmArena, Grow) {
  make(64);
  void* buffer = alloc(4);
  std::memcpy(buffer, "abcd", 4);
  void* same = buffer;
  EXPECT_EQ(arena_->grow(arena_, &buffer, 4, 4), 0);
  EXPECT_EQ(buffer, same);
  // 100 octets cannot fit in a block of 64, so the cell moves: grow copies the old 4 octets and
  // updates buffer, while other copies of the pointer, such as same, keep the old address.
  EXPECT_EQ(arena_->grow(arena_, &buffer, 4, 100), 0);
  EXPECT_NE(buffer, same);
  EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
}

TEST_F(ZmArena, WipeClearsWholeBlocksAndAllocationContinues) {
  make(16);
  auto* a = static_cast<std::uint8_t*>(alloc(8));
  std::memset(a, 0xAB, 8);
  alloc(16);  // a second block
  // Filling to capacity also marks the 8 octets of the first block that were not handed out, so a
  // wipe that stopped at the cursor would be caught.
  for (auto* b = arena_->first; b != nullptr; b = b->next) std::memset(b->base, 0xCD, b->capacity);
  arena_->wipe(arena_, nullptr);
  for (auto* b = arena_->first; b != nullptr; b = b->next) {
    for (std::uint32_t i = 0; i < b->capacity; ++i) ASSERT_EQ(b->base[i], 0) << i;
  }
  std::uint8_t* cursor = arena_->current->cursor;
  EXPECT_EQ(alloc(0), cursor);

  // The variable is static so that the lambda can use it without a capture and still convert to a
  // function pointer.
  static std::uint32_t wiped;
  wiped = 0;
  arena_->wipe(arena_, [](void*, std::uint32_t size) { wiped += size; });
  // Two blocks of 16: the callback receives full capacities, since the octets handed out come to
  // only 8 + 16 = 24.
  EXPECT_EQ(wiped, 32u);
  arena_->wipe(nullptr, nullptr);
}

TEST_F(ZmArena, ManyThreadsAllocateDistinctCells) {
  make(64);
  std::vector<std::thread> threads;
  // The outer vector is sized before the threads start, and each thread appends only to its own
  // inner vector, so the bookkeeping needs no lock.
  std::vector<std::vector<std::uint32_t*>> cells(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 500; ++i) {
        void* p = nullptr;
        ASSERT_EQ(arena_->alloc(arena_, 4, &p), 0);
        *static_cast<std::uint32_t*>(p) = (static_cast<std::uint32_t>(t) << 16) | i;
        cells[static_cast<std::size_t>(t)].push_back(static_cast<std::uint32_t*>(p));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::uint32_t t = 0; t < 4; ++t) {
    // Each cell holds its thread and index, 0x20005 for index 5 of thread 2, so a cell given out
    // twice would show the later writer's value.
    for (std::uint32_t i = 0; i < 500; ++i) ASSERT_EQ(*cells[t][i], (t << 16) | i);
  }
}

TEST(ZmArenaNull, NullArguments) {
  EXPECT_EQ(ZM_release_container(nullptr), k_bad_argument);
  zm_container* c = nullptr;
  ASSERT_EQ(ZM_freight_container(8, &c), 0);
  void* p = nullptr;
  EXPECT_EQ(c->alloc(nullptr, 4, &p), k_bad_argument);
  EXPECT_EQ(ZM_release_container(c), 0);
}

}  // namespace
