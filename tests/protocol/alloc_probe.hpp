// Watches the heap allocations made through operator new on this thread
// while a probe is active: the largest single one (to show that a declared
// length is not allocated up front) and the peak of the bytes held at once
// (to show what decoding a record costs).
#pragma once

#include <cstddef>

namespace nimbrel::protocol::test {

class AllocProbe {
public:
    AllocProbe();
    ~AllocProbe();
    AllocProbe(const AllocProbe&) = delete;
    AllocProbe& operator=(const AllocProbe&) = delete;

    std::size_t largest() const;
    // The most bytes held at one time by blocks allocated under the probe.
    std::size_t peak() const;
};

// Bytes the process's heap holds in use now, however they were allocated
// (operator new, malloc, realloc); for differences across a few steps.
std::size_t heap_in_use();

}  // namespace nimbrel::protocol::test
