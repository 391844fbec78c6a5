// The exported half of the arena: zm_container, its blocks, constructor and release.
// What zm/zm.h carries; the library's own helpers for these types are in container.h.
#pragma once
#include <stdint.h>

#include "zm/core/mutex_abi.h"
#include "zm/core/status_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// One block of arena memory. cursor = base + capacity - remaining.
typedef struct zm_container_block zm_container_block;
struct zm_container_block {
  uint8_t* base;  // capacity octets from the C heap (NULL for an empty block)
  uint32_t capacity;
  uint8_t* cursor;     // first free octet
  uint32_t remaining;  // free octets from cursor to the end of the block
  zm_container_block* next;
};

// Receives every block in wipe(); returns nothing.
typedef void (*zm_wipe_function)(void* memory, uint32_t size);

typedef struct zm_container zm_container;
struct zm_container {
  zm_mutex* mutex;              // guards allocation and wiping
  zm_container_block* first;    // blocks in the order they were made
  zm_container_block* current;  // where allocations come from; always the last block

  // *out receives size fresh octets, aligned for any record of that size (see container.cpp).
  // Lock failures are passed on; 0x403 when a new block cannot be made; an unlock failure is
  // returned even after a successful allocation (and *out is then not written).
  zm_status (*alloc)(zm_container* container, uint32_t size, void** out) ZM_NOEXCEPT;
  // Hands every block (used or not) to function, or zero-fills it when function is NULL.
  void (*wipe)(zm_container* container, zm_wipe_function function) ZM_NOEXCEPT;
  // Moves *buffer into a new cell of new_size octets, copying old_size; nothing when
  // new_size <= old_size. On failure *buffer stays as it was.
  zm_status (*grow)(zm_container* container, void** buffer, uint32_t old_size,
                    uint32_t new_size) ZM_NOEXCEPT;
};

// An arena with its own mutex and a first block of first_block_size octets.
ZM_EXPORT zm_status ZM_freight_container(uint32_t first_block_size, zm_container** out) ZM_NOEXCEPT;

// Frees every block and the container (no lock taken, nothing wiped). Returns the status of
// releasing the mutex; 0x402 for NULL.
ZM_EXPORT zm_status ZM_release_container(zm_container* container) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
