// A watch on the heap blocks this program frees: while it is armed, every
// block handed back through operator delete (every container's and string's
// storage, nlohmann's values included) is searched for a needle, the text of
// a secret, before it is freed. A hit is a copy of the secret that went back
// to the allocator unwiped. The program's operator new and delete are
// replaced for it (freed_scan.cpp), so this test program has its own folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dispatcher.hpp"

namespace nimbrel::desktop::testing::secrets {

// Armed for the time of one scope; one at a time.
class FreedScan {
public:
    // `needle` is copied into storage of the watch's own (not the heap).
    explicit FreedScan(std::string_view needle);
    ~FreedScan();
    FreedScan(const FreedScan&) = delete;
    FreedScan& operator=(const FreedScan&) = delete;

    // Freed blocks that held the needle so far.
    [[nodiscard]] std::size_t hits() const;
    // The call stacks of the first hits, for a failure's message.
    [[nodiscard]] std::string where() const;
};

// An empty argument object with room for a call's few keys: an object that
// grows copies the values it holds (its entries' keys are const, so they are
// copied rather than moved), and the test's own copies of a secret would be
// hits of their own.
inline Json secret_args() {
    Json args = Json::object();
    args.get_ref<Json::object_t&>().reserve(8);
    return args;
}

}  // namespace nimbrel::desktop::testing::secrets
