// Default exact read over read_some, shared by every stream implementation
// that has no cheaper way to wait for a whole span.
#include "nimbrel/protocol/stream.hpp"

#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {

boost::asio::awaitable<void> RecvStream::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = co_await read_some(out.subspan(done));
        if (n == 0) throw Error(kStreamEndedEarly);
        done += n;
    }
}

}  // namespace nimbrel::protocol
