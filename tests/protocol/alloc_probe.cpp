// Global operator new replacement that feeds AllocProbe; inactive threads
// pay one thread-local check. Blocks are tagged with a header holding their
// size, so that a free counts only blocks the probe saw allocated.
#include "alloc_probe.hpp"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count: its allocator does not keep glibc's statistics.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace nimbrel::protocol::test {
namespace {

thread_local bool t_active = false;
thread_local std::size_t t_largest = 0;
thread_local std::size_t t_held = 0;
thread_local std::size_t t_peak = 0;
thread_local std::uint64_t t_epoch = 0;  // which probe a block belongs to

// Enough for any fundamental alignment, so the block after it stays aligned.
struct alignas(std::max_align_t) Header {
    std::size_t size;
    std::uint64_t epoch;  // 0: not allocated under a probe
};

void* allocate(std::size_t n) {
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
    if (h == nullptr) throw std::bad_alloc();
    h->size = n;
    h->epoch = t_active ? t_epoch : 0;
    if (t_active) {
        if (n > t_largest) t_largest = n;
        t_held += n;
        if (t_held > t_peak) t_peak = t_held;
    }
    return h + 1;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    auto* h = static_cast<Header*>(p) - 1;
    if (t_active && h->epoch == t_epoch && h->epoch != 0) t_held -= h->size;
    std::free(h);
}

}  // namespace

AllocProbe::AllocProbe() {
    t_largest = 0;
    t_held = 0;
    t_peak = 0;
    ++t_epoch;
    t_active = true;
}
AllocProbe::~AllocProbe() { t_active = false; }
std::size_t AllocProbe::largest() const { return t_largest; }
std::size_t AllocProbe::peak() const { return t_peak; }

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

}  // namespace nimbrel::protocol::test

void* operator new(std::size_t n) { return nimbrel::protocol::test::allocate(n); }
void* operator new[](std::size_t n) { return nimbrel::protocol::test::allocate(n); }
void operator delete(void* p) noexcept { nimbrel::protocol::test::release(p); }
void operator delete[](void* p) noexcept { nimbrel::protocol::test::release(p); }
void operator delete(void* p, std::size_t) noexcept { nimbrel::protocol::test::release(p); }
void operator delete[](void* p, std::size_t) noexcept { nimbrel::protocol::test::release(p); }
