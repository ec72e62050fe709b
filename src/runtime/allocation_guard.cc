/*
 * Counts how deep the run is inside malloc or free and parks one signal number until that count is
 * back at zero. The operator new forms end in allocate and the operator delete forms in release,
 * and these two bracket the C allocator calls with enterAllocation and leaveAllocation. A signal
 * handler asks deferSignalDuringAllocation first and goes on only when it returns false. The two
 * variables are the whole shared state, so an enter without its leave would hold signals back for
 * good.
 */
#include "runtime/allocation_guard.h"

#include <csignal>
#include <cstdlib>
#include <new>

namespace varnel {
namespace {

volatile std::sig_atomic_t gAllocationDepth = 0;
volatile std::sig_atomic_t gHeldSignal = 0;

}  // namespace

void enterAllocation() noexcept { gAllocationDepth = gAllocationDepth + 1; }

void leaveAllocation() noexcept {
  // The count drops before the signal is raised, so the handler finds depth 0 and is not deferred
  // again. From depth 2 this only goes to 1 and raises nothing.
  gAllocationDepth = gAllocationDepth - 1;
  if (gAllocationDepth == 0 && gHeldSignal != 0) {
    const int held = gHeldSignal;
    // Cleared before the raise, or the next allocation to finish would raise the same signal
    // again.
    gHeldSignal = 0;
    std::raise(held);
  }
}

bool deferSignalDuringAllocation(int signalNumber) noexcept {
  if (gAllocationDepth == 0) return false;
  // A later signal in the same section is dropped, yet still reported as deferred.
  if (gHeldSignal == 0) gHeldSignal = signalNumber;
  return true;
}

}  // namespace varnel

// AddressSanitizer owns the allocator and its own operator new/delete; a
// replacement here would take its bookkeeping away, so that build keeps them
// and runs without the protection.
#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_REPLACE_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNEL_REPLACE_OPERATOR_NEW 0
#endif
#endif
#ifndef VARNEL_REPLACE_OPERATOR_NEW
// Also reached when __has_feature exists but finds no address sanitizer.
#define VARNEL_REPLACE_OPERATOR_NEW 1
#endif

#if VARNEL_REPLACE_OPERATOR_NEW
namespace {

void* allocate(std::size_t size, std::size_t alignment) {
  // malloc(0) may return null, which the loop would take for exhausted memory.
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    varnel::enterAllocation();
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      p = std::malloc(size);
    } else if (::posix_memalign(&p, alignment, size) != 0) {
      p = nullptr;
    }
    // Left before the new-handler runs, so the handler works at the caller's depth and may itself
    // allocate or take signals.
    varnel::leaveAllocation();
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // A handler that returns leads to another attempt; the loop ends only by success or a throw.
    handler();
  }
}

// The new-handler still runs first: with one that never returns, even a nothrow new ends the run
// instead of giving nullptr.
void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// free takes blocks from both malloc and posix_memalign, so the delete forms can ignore size and
// alignment.
void release(void* p) noexcept {
  if (p == nullptr) return;
  varnel::enterAllocation();
  std::free(p);
  varnel::leaveAllocation();
}

constexpr std::size_t kPlain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

std::size_t alignmentOf(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

void* operator new(std::size_t size) { return allocate(size, kPlain); }
void* operator new[](std::size_t size) { return allocate(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, alignmentOf(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, alignmentOf(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, alignmentOf(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, alignmentOf(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
#endif
