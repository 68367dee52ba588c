// Heap blocks for single objects, with large blocks reused per thread.
//
// glibc's malloc serves requests up to about 1 KiB from a per-thread cache; a larger one (a
// decoded sensor message is 1216 bytes) takes the general path, which sorts and merges its
// free lists on every call. Each thread therefore keeps a few freed blocks of each large size
// and hands them out again. The message parser allocates one message per frame and its
// channel frees the message that the ring pushes out on the same thread, so in a steady stream
// the large allocation is a reuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define DVR_BLOCK_CACHE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DVR_BLOCK_CACHE_ASAN 1
#endif
#endif
#ifdef DVR_BLOCK_CACHE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace dvr::utils {

// Blocks up to this size are left to malloc's own per-thread cache.
inline constexpr std::size_t kMallocThreadCacheMax = 1024;

// The freed blocks of one size kept by the calling thread. Blocks may be freed on another
// thread than the one that took them: they then join that thread's cache.
template <std::size_t Size>
class BlockCache {
 public:
  static void* take() {
    Slots& s = slots_;
    if (s.count == 0) return ::operator new(Size);
    void* p = s.blocks[--s.count];
#ifdef DVR_BLOCK_CACHE_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, Size);
#endif
    return p;
  }

  static void give(void* p) noexcept {
    Slots& s = slots_;
    // During the thread's exit, after its cache was emptied, blocks go straight back.
    if (s.closed || s.count == kSlots) {
      ::operator delete(p);
      return;
    }
    if (!s.registered) {
      s.registered = true;
      drain_.arm();  // first use on this thread: empties the cache when the thread ends
    }
    // Under AddressSanitizer a kept block is poisoned, so that a use after its release is
    // still reported.
#ifdef DVR_BLOCK_CACHE_ASAN
    ASAN_POISON_MEMORY_REGION(p, Size);
#endif
    s.blocks[s.count++] = p;
  }

 private:
  // A handful is enough: in a stream each release is followed by the next allocation.
  static constexpr std::size_t kSlots = 8;

  // Trivially destructible, so it stays usable while the thread's other destructors run.
  struct Slots {
    void* blocks[kSlots];
    std::size_t count;
    bool registered;
    bool closed;
  };

  struct Drain {
    void arm() {}
    ~Drain() {
      Slots& s = slots_;
      s.closed = true;
      while (s.count > 0) {
        void* p = s.blocks[--s.count];
#ifdef DVR_BLOCK_CACHE_ASAN
        ASAN_UNPOISON_MEMORY_REGION(p, Size);
#endif
        ::operator delete(p);
      }
    }
  };

  static thread_local Slots slots_;
  static thread_local Drain drain_;
};

template <std::size_t Size>
thread_local typename BlockCache<Size>::Slots BlockCache<Size>::slots_{};
template <std::size_t Size>
thread_local typename BlockCache<Size>::Drain BlockCache<Size>::drain_;

// A new T on the heap: a large T in a block reused by the thread, any other with plain new.
template <class T, class... Args>
T* block_new(Args&&... args) {
  if constexpr (sizeof(T) > kMallocThreadCacheMax) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    void* mem = BlockCache<sizeof(T)>::take();
    try {
      return ::new (mem) T(std::forward<Args>(args)...);
    } catch (...) {
      BlockCache<sizeof(T)>::give(mem);
      throw;
    }
  } else {
    return new T(std::forward<Args>(args)...);
  }
}

// Destroys a T made by block_new and releases its block.
template <class T>
void block_delete(T* p) noexcept {
  if constexpr (sizeof(T) > kMallocThreadCacheMax) {
    p->~T();
    BlockCache<sizeof(T)>::give(p);
  } else {
    delete p;
  }
}

}  // namespace dvr::utils
