// Linear (DSP-visible) memory: every block has the CPU's bytes and a shadow
// that the DSP reads. Blocks are tracked so tests can see what is in use.
#include <3ds.h>

#include "linear.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// The application's share of linear memory on the console.
constexpr size_t kPoolBytes = 32u << 20;
// The console's data cache line: the default alignment of a block.
constexpr size_t kDefaultAlign = 0x80;

struct Block {
  size_t size;
  unsigned char* shadow;
};

struct Linear {
  std::mutex lock;
  std::map<uintptr_t, Block> blocks;  // keyed by the CPU address
  size_t in_use = 0;
};

Linear& state() {
  static Linear l;
  return l;
}

// The block that holds address a, with its CPU start. Caller holds the lock.
Block* block_at(Linear& l, uintptr_t a, uintptr_t* start) {
  auto it = l.blocks.upper_bound(a);
  if (it == l.blocks.begin()) return nullptr;
  --it;
  if (a - it->first >= it->second.size) return nullptr;
  *start = it->first;
  return &it->second;
}

}  // namespace

extern "C" void* linearMemAlign(size_t size, size_t alignment) {
  if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  if (alignment < kDefaultAlign) alignment = kDefaultAlign;
  Linear& l = state();
  std::lock_guard<std::mutex> g(l.lock);
  if (size > kPoolBytes - l.in_use) return nullptr;
  size_t rounded = (size + alignment - 1) / alignment * alignment;
  void* cpu = std::aligned_alloc(alignment, rounded);
  // The DSP sees silence in memory that was never flushed.
  unsigned char* shadow = static_cast<unsigned char*>(std::calloc(1, size));
  if (!cpu || !shadow) {
    std::free(cpu);
    std::free(shadow);
    return nullptr;
  }
  l.blocks[reinterpret_cast<uintptr_t>(cpu)] = Block{size, shadow};
  l.in_use += size;
  return cpu;
}

extern "C" void* linearAlloc(size_t size) { return linearMemAlign(size, kDefaultAlign); }

extern "C" void linearFree(void* mem) {
  if (!mem) return;
  Linear& l = state();
  std::lock_guard<std::mutex> g(l.lock);
  auto it = l.blocks.find(reinterpret_cast<uintptr_t>(mem));
  if (it == l.blocks.end()) {
    std::fprintf(stderr, "linear: ignoring free of %p, not a linear block\n", mem);
    return;
  }
  l.in_use -= it->second.size;
  std::free(it->second.shadow);
  l.blocks.erase(it);
  std::free(mem);
}

extern "C" u32 linearSpaceFree(void) {
  Linear& l = state();
  std::lock_guard<std::mutex> g(l.lock);
  return u32(kPoolBytes - l.in_use);
}

extern "C" Result DSP_FlushDataCache(const void* address, u32 size) {
  Linear& l = state();
  std::lock_guard<std::mutex> g(l.lock);
  // Memory outside linear blocks is never read by the DSP: nothing to do.
  // A range running past its block's end flushes the part inside it.
  uintptr_t a = reinterpret_cast<uintptr_t>(address), start;
  Block* b = block_at(l, a, &start);
  if (!b) return 0;
  size_t off = a - start;
  size_t n = size < b->size - off ? size : b->size - off;
  std::memcpy(b->shadow + off, address, n);
  return 0;
}

// The lock is held only for the copy, never across the DSP's mixing, so a
// flush or a free waits at most for a few hundred bytes to be copied.
extern "C" bool linear_dsp_read(const void* cpu_addr, size_t bytes, size_t offset, size_t n, void* out) {
  Linear& l = state();
  std::lock_guard<std::mutex> g(l.lock);
  uintptr_t a = reinterpret_cast<uintptr_t>(cpu_addr), start;
  Block* b = block_at(l, a, &start);
  if (!b || bytes > b->size - (a - start) || offset > bytes || n > bytes - offset) return false;
  std::memcpy(out, b->shadow + (a - start) + offset, n);
  return true;
}

extern "C" size_t linear_bytes_in_use(void) {
  Linear& l = state();
  std::lock_guard<std::mutex> g(l.lock);
  return l.in_use;
}
