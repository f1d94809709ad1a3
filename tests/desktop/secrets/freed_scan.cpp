// The replaced operator new and delete of the secrets test program: plain
// malloc and free (the sanitizers still watch those), with the search of a
// block for the armed needle just before it is freed. Unarmed, a delete costs
// one relaxed load more.
#include "freed_scan.hpp"

#include <execinfo.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nimbrel::desktop::testing::secrets {

namespace {

// A longer needle is cut to its first 256 bytes, and a block holding just those counts as a hit.
constexpr std::size_t kNeedleMax = 256;
constexpr std::size_t kStacksKept = 4;
constexpr int kFrames = 24;

// Set last and read first: the release store pairs with the acquire load in scan(), so a thread
// that sees true also sees the needle's bytes and size.
std::atomic<bool> armed{false};
std::array<char, kNeedleMax> needle_bytes{};
std::size_t needle_size = 0;
std::atomic<std::size_t> hit_count{0};
std::array<std::array<void*, kFrames>, kStacksKept> stacks{};
std::array<int, kStacksKept> stack_depths{};

// Must run while the block is still allocated, since it reads the contents. A block counts once,
// however often the needle occurs in it.
void scan(void* block) noexcept {
    if (!block || !armed.load(std::memory_order_acquire)) return;
    // May exceed the size asked for, so remains of the needle in the block's tail are found too.
    const std::size_t size = malloc_usable_size(block);
    if (size < needle_size) return;
    if (!memmem(block, size, needle_bytes.data(), needle_size)) return;
    // Each hit draws its own index, so threads freeing at once write to different stack slots. The
    // fifth hit draws 4: counted, but without a stack.
    const std::size_t n = hit_count.fetch_add(1);
    if (n < kStacksKept) stack_depths[n] = backtrace(stacks[n].data(), kFrames);
}

void* allocate(std::size_t size) {
    // malloc(0) may return null, which would pass for exhaustion here; operator new owes a
    // non-null pointer even for size 0.
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    // posix_memalign rejects alignments below a pointer's size: with 8-byte pointers, 4 is raised
    // to 8.
    const auto a = std::max(static_cast<std::size_t>(align), sizeof(void*));
    void* p = nullptr;
    if (posix_memalign(&p, a, size ? size : 1) != 0) throw std::bad_alloc();
    return p;
}

// free() takes blocks from malloc and posix_memalign alike, so one release serves every form of
// delete.
void release(void* p) noexcept {
    scan(p);
    std::free(p);
}

}  // namespace

// The state is shared by the whole program, so only one FreedScan may live at a time: a second
// would replace the needle and restart the count.
FreedScan::FreedScan(std::string_view needle) {
    needle_size = std::min(needle.size(), kNeedleMax);
    std::memcpy(needle_bytes.data(), needle.data(), needle_size);
    hit_count.store(0);
    stack_depths.fill(0);
    // An empty needle leaves the watch off, as memmem would find it in every block.
    armed.store(needle_size > 0, std::memory_order_release);
}

FreedScan::~FreedScan() {
    // Disarmed before the needle is cleared, or later deletes could match zeros.
    armed.store(false, std::memory_order_release);
    needle_bytes.fill(0);
}

std::size_t FreedScan::hits() const { return hit_count.load(); }

std::string FreedScan::where() const {
    const bool was = armed.exchange(false);  // the report's own strings are no hits
    std::string out;
    const std::size_t shown = std::min(hits(), kStacksKept);
    for (std::size_t i = 0; i < shown; ++i) {
        out += "freed unwiped, hit " + std::to_string(i + 1) + ":\n";
        // One malloc'd block holds all the names, hence the single free. If null, the hit keeps
        // its heading without frames.
        char** names = backtrace_symbols(stacks[i].data(), stack_depths[i]);
        for (int f = 0; names && f < stack_depths[i]; ++f) out += std::string("  ") + names[f] + "\n";
        std::free(names);
    }
    armed.store(was);
    return out;
}

}  // namespace nimbrel::desktop::testing::secrets

namespace scan = nimbrel::desktop::testing::secrets;

void* operator new(std::size_t size) { return scan::allocate(size); }
void* operator new[](std::size_t size) { return scan::allocate(size); }
// This form reports failure as null; an exception leaving a noexcept function would end the
// program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return scan::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return scan::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) { return scan::allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return scan::allocate_aligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return scan::allocate_aligned(size, align);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return scan::allocate_aligned(size, align);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { scan::release(p); }
void operator delete[](void* p) noexcept { scan::release(p); }
// The size and alignment passed to these forms are not needed: scan() asks the allocator for the
// block's size.
void operator delete(void* p, std::size_t) noexcept { scan::release(p); }
void operator delete[](void* p, std::size_t) noexcept { scan::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { scan::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { scan::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { scan::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { scan::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { scan::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { scan::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { scan::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { scan::release(p); }
