// Database reads whose failure the connection layer treats as "nothing
// found": the error is logged at trace and dropped. Never for writes, and
// never where a caller must learn of the failure.
#pragma once

#include <exception>

#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

template <class F>
auto or_empty(F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::exception& e) {
        util::logger("connection")->trace("Read failed error={}", e.what());
        return {};
    }
}

}  // namespace nimbrel::connection
