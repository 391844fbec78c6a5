#include "zm/core/container.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zm/core/object.h"

namespace zm {
namespace {

// Cells are aligned for what they hold. A record's size is a multiple of its alignment, so the
// largest power of two that divides the size (capped at the platform's strongest alignment) is
// enough for any record of that size: node records and pointers get 8, 32-bit cells 4, while
// odd-sized octet buffers and one-octet identifier cells still pack with no padding.
std::uintptr_t cell_alignment(std::uint32_t size) noexcept {
  if (size == 0) return 1;
  const std::uintptr_t lowest_bit = size & (~size + 1u);
  constexpr std::uintptr_t k_max = alignof(std::max_align_t);
  return lowest_bit < k_max ? lowest_bit : k_max;
}

// Padding from cursor to the next multiple of alignment.
std::uint32_t padding_for(const std::uint8_t* cursor, std::uintptr_t alignment) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(cursor);
  return static_cast<std::uint32_t>((alignment - (address & (alignment - 1))) & (alignment - 1));
}

zm_status new_block(std::uint32_t size, zm_container_block** out) noexcept {
  auto* block = static_cast<zm_container_block*>(std::malloc(sizeof(zm_container_block)));
  if (block == nullptr) return make_status(k_memory_short);
  std::uint8_t* base = nullptr;
  if (size != 0) {
    // malloc gives max_align_t alignment, so the first cell of a block never needs padding.
    base = static_cast<std::uint8_t*>(std::malloc(size));
    if (base == nullptr) {
      std::free(block);
      return make_status(k_memory_short);
    }
  }
  block->base = base;
  block->capacity = size;
  block->cursor = base;
  block->remaining = size;
  block->next = nullptr;
  *out = block;
  return k_ok;
}

// Takes a cell of size octets under the lock; false when a new block was needed and could not
// be made (the arena is then unchanged).
bool take_cell(zm_container* c, std::uint32_t size, void** cell) noexcept {
  zm_container_block* block = c->current;
  if (size == 0) {
    *cell = block->cursor;
    return true;
  }
  const std::uint32_t pad = padding_for(block->cursor, cell_alignment(size));
  if (block->remaining < pad || block->remaining - pad < size) {
    // The octets left in the old block are abandoned; capacities never shrink.
    zm_container_block* fresh = nullptr;
    const std::uint32_t capacity = size > block->capacity ? size : block->capacity;
    if (new_block(capacity, &fresh) != k_ok) return false;
    block->next = fresh;
    c->current = fresh;
    block = fresh;
    *cell = block->cursor;
    block->cursor += size;
    block->remaining -= size;
    return true;
  }
  *cell = block->cursor + pad;
  block->cursor += pad + size;
  block->remaining -= pad + size;
  return true;
}

zm_status container_alloc(zm_container* c, std::uint32_t size, void** out) noexcept {
  if (c == nullptr || out == nullptr) return make_status(k_bad_argument);
  if (const zm_status locked = c->mutex->lock(c->mutex); locked != k_ok) return locked;
  void* cell = nullptr;
  const bool taken = take_cell(c, size, &cell);
  if (const zm_status unlocked = c->mutex->unlock(c->mutex); unlocked != k_ok) return unlocked;
  if (!taken) return make_status(k_memory_short);
  *out = cell;
  return k_ok;
}

void container_wipe(zm_container* c, zm_wipe_function function) noexcept {
  if (c == nullptr) return;
  if (c->mutex->lock(c->mutex) != k_ok) return;
  for (zm_container_block* b = c->first; b != nullptr; b = b->next) {
    if (b->base == nullptr) continue;
    if (function != nullptr) {
      function(b->base, b->capacity);
    } else {
      std::memset(b->base, 0, b->capacity);
    }
  }
  c->mutex->unlock(c->mutex);
}

zm_status container_grow(zm_container* c, void** buffer, std::uint32_t old_size,
                         std::uint32_t new_size) noexcept {
  if (new_size <= old_size) return k_ok;
  if (buffer == nullptr) return make_status(k_bad_argument);
  void* cell = nullptr;
  if (const zm_status s = container_alloc(c, new_size, &cell); s != k_ok) return s;
  if (old_size != 0 && *buffer != nullptr) std::memcpy(cell, *buffer, old_size);
  *buffer = cell;
  return k_ok;
}

constexpr zm_container k_container_template = {
    .mutex = nullptr,
    .first = nullptr,
    .current = nullptr,
    .alloc = container_alloc,
    .wipe = container_wipe,
    .grow = container_grow,
};

}  // namespace
}  // namespace zm

extern "C" ZM_EXPORT zm_status ZM_freight_container(uint32_t first_block_size,
                                                    zm_container** out) noexcept {
  using namespace zm;
  if (out == nullptr) return make_status(k_bad_argument);
  // From here the container is released as a whole on every failure.
  owned<zm_container> c(make_object<zm_container>(k_container_template));
  if (c == nullptr) return make_status(k_memory_short);
  if (const zm_status s = ZM_create_mutex(&c->mutex); s != k_ok) return s;
  if (const zm_status s = new_block(first_block_size, &c->first); s != k_ok) return s;
  c->current = c->first;
  *out = c.release();
  return k_ok;
}

extern "C" ZM_EXPORT zm_status ZM_release_container(zm_container* container) noexcept {
  using namespace zm;
  if (container == nullptr) return make_status(k_bad_argument);
  // A container whose mutex was never made has nothing to release there.
  const zm_status result =
      container->mutex != nullptr ? ZM_release_mutex(container->mutex) : zm_status{k_ok};
  zm_container_block* b = container->first;
  while (b != nullptr) {
    zm_container_block* next = b->next;
    std::free(b->base);
    std::free(b);
    b = next;
  }
  release_object<zm_container>(container);
  return result;
}
