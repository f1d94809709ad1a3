// An established, mutually authenticated QUIC connection to one peer. Copies
// share the connection; it is closed (code 0) when the last copy and the last
// of its streams are gone, or earlier by close().
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "nimbrel/transport/close_info.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/transport/udp_socket.hpp"

namespace nimbrel::runtime {
class ByteBudget;
}

namespace nimbrel::transport {

namespace detail {
struct ConnHandle;
}

class SendStream;
class RecvStream;
struct BiStream;

struct ConnectionStats {
    std::size_t path_mtu = 0;  // largest UDP payload the path carries, as probed
    std::chrono::nanoseconds rtt{0};
    std::uint64_t congestion_window = 0;
    // Memory held for received data nobody has read yet (buffer capacity).
    std::size_t receive_held = 0;
    // Bytes the application wrote that the peer has not acknowledged yet.
    std::uint64_t send_unacked = 0;
};

class Connection {
public:
    Connection() = default;
    explicit Connection(std::shared_ptr<detail::ConnHandle> handle);

    explicit operator bool() const { return handle_ != nullptr; }
    bool operator==(const Connection& o) const { return handle_ == o.handle_; }

    // The same for every copy, different for every new connection.
    std::uint64_t stable_id() const;
    const NodeId& remote_node_id() const;
    // The peer's address now: it changes when the peer's NAT rebinds or the
    // peer moves. Read without waiting, from any thread.
    UdpEndpoint remote_address() const;
    // Waits until the remote address differs from `seen` and returns the new
    // one (at once when it already differs); none once the connection has
    // ended. Cancellable.
    boost::asio::awaitable<std::optional<UdpEndpoint>> remote_address_changed(UdpEndpoint seen) const;
    bool is_client() const;

    boost::asio::awaitable<BiStream> open_bi();
    boost::asio::awaitable<SendStream> open_uni();
    boost::asio::awaitable<BiStream> accept_bi();
    boost::asio::awaitable<RecvStream> accept_uni();
    // The peer's next stream of either kind, in the order they arrived.
    // An accept cancelled as it takes a stream (it lost a race with a timer,
    // say) puts the stream back; a caller whose accepts can be cancelled must
    // run on a strand or on one thread. Nested awaitable operators
    // (accept_uni() || accept_bi() || timer) can still drop a stream: the
    // inner operator discards its loser's result. accept_any() || timer is
    // the form that needs no nesting.
    boost::asio::awaitable<std::variant<RecvStream, BiStream>> accept_any();

    void close(std::uint64_t code, std::string reason);
    // Waits until the connection has ended and says why.
    boost::asio::awaitable<CloseInfo> closed() const;
    boost::asio::awaitable<std::optional<CloseInfo>> close_info() const;
    // The same without waiting, from any thread: none while the connection is open.
    std::optional<CloseInfo> close_info_now() const;

    boost::asio::awaitable<ConnectionStats> stats() const;
    // What frames being read from this connection's streams count against.
    std::shared_ptr<runtime::ByteBudget> frame_budget() const;
    // Starts a key update (also done by the library on its own schedule).
    boost::asio::awaitable<bool> update_keys();

private:
    friend class SendStream;
    friend class RecvStream;
    std::shared_ptr<detail::ConnHandle> handle_;
};

}  // namespace nimbrel::transport
