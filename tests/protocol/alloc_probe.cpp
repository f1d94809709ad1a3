// Global operator new replacement that feeds AllocProbe; inactive threads
// pay one thread-local check.
#include "alloc_probe.hpp"

#include <cstdlib>
#include <new>

namespace nimbrel::protocol::test {
namespace {
thread_local bool t_active = false;
thread_local std::size_t t_largest = 0;

void note(std::size_t n) {
    if (t_active && n > t_largest) t_largest = n;
}

void* allocate(std::size_t n) {
    note(n);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

AllocProbe::AllocProbe() {
    t_largest = 0;
    t_active = true;
}
AllocProbe::~AllocProbe() { t_active = false; }
std::size_t AllocProbe::largest() const { return t_largest; }

}  // namespace nimbrel::protocol::test

void* operator new(std::size_t n) { return nimbrel::protocol::test::allocate(n); }
void* operator new[](std::size_t n) { return nimbrel::protocol::test::allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
