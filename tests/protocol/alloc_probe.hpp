// Records the largest single heap allocation made on this thread while a
// probe is active, to show that a declared length is not allocated up front.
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
};

}  // namespace nimbrel::protocol::test
