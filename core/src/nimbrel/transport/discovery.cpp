// Announcer and listener of local-network discovery on one UDP socket.
#include "nimbrel/transport/discovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/util/close_on_exec.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::transport {

namespace asio = boost::asio;

namespace {
// Sends this node's id and port to the configured targets at an interval and turns well-formed
// datagrams from others into a table of peers plus a queue of news. The listening loop hands each
// decoded message to heard(), which updates peers_ and wakes next() through news_signal_; the
// announcing loop also sweeps out silent peers. This state is shared without a lock, so once the
// loops run it belongs to the strand. start() needs an object owned by a shared_ptr, because both
// loops hold one until stop() ends them.
constexpr std::array<std::uint8_t, 8> kMagic = {'N', 'M', 'B', 'R', 'L', 'D', '1', 0};
constexpr std::size_t kAnnouncementSize = kMagic.size() + 32 + 2;
}  // namespace

std::vector<std::uint8_t> encode_announcement(const NodeId& id, std::uint16_t port) {
    // Sized once and filled in place (growing the vector piecewise made
    // GCC 12 at -O2 warn falsely about the copy).
    std::vector<std::uint8_t> out(kAnnouncementSize);
    auto at = std::copy(kMagic.begin(), kMagic.end(), out.begin());
    at = std::copy(id.begin(), id.end(), at);
    at[0] = static_cast<std::uint8_t>(port >> 8);
    at[1] = static_cast<std::uint8_t>(port & 0xff);
    return out;
}

// Accepts only the exact layout of 8 bytes of magic, 32 of id and 2 of port, 42 in all; the size
// is checked first because the reads below rely on it. The port sits at offsets 40 and 41: bytes
// 17 and 81 give 17 * 256 + 81 = 4433. Port 0 is turned down, as nobody can dial it.
std::optional<std::pair<NodeId, std::uint16_t>> decode_announcement(std::span<const std::uint8_t> data) {
    if (data.size() != kAnnouncementSize) return std::nullopt;
    if (!std::equal(kMagic.begin(), kMagic.end(), data.begin())) return std::nullopt;
    NodeId id{};
    std::copy_n(data.begin() + kMagic.size(), 32, id.begin());
    if (!is_valid_public_key(id)) return std::nullopt;
    const auto port = static_cast<std::uint16_t>((data[40] << 8) | data[41]);
    if (port == 0) return std::nullopt;
    return std::make_pair(id, port);
}

Discovery::Discovery(const Strand& strand, DiscoveryConfig config, NodeId self, std::uint16_t port)
    : strand_(strand),
      config_(std::move(config)),
      self_(self),
      port_(port),
      socket_(strand),
      announce_timer_(strand),
      news_signal_(strand) {
    // This timer serves as a condition variable: it does not expire by itself, and cancel() wakes
    // whoever waits on it.
    news_signal_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    socket_.open(config_.listen.protocol(), ec);
    if (!ec) util::close_on_exec(socket_.native_handle());
    if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket_.bind(config_.listen, ec);
    if (ec) throw Error("failed to bind discovery socket: " + ec.message());
    if (config_.join_multicast) {
        for (const auto& target : config_.announce_to) {
            if (target.address().is_multicast()) {
                boost::system::error_code jec;
                socket_.set_option(asio::ip::multicast::join_group(target.address()), jec);
                if (jec) util::logger("discovery")->warn("Could not join discovery group: {}", jec.message());
            }
        }
    }
}

void Discovery::start() {
    asio::co_spawn(strand_, listen_loop(), asio::detached);
    asio::co_spawn(strand_, announce_loop(), asio::detached);
}

// stopped_ is set before anything is cancelled, so that both loops and next() find it true when
// their aborted waits resume them.
void Discovery::stop() {
    stopped_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
    announce_timer_.cancel();
    news_signal_.cancel();
}

asio::awaitable<void> Discovery::listen_loop() {
    auto self = shared_from_this();
    // Has to be larger than an announcement: with 42 bytes, a longer datagram would be cut to a
    // size that passes the length check.
    std::array<std::uint8_t, 128> buf{};
    while (!stopped_) {
        UdpEndpoint from;
        boost::system::error_code ec;
        auto n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (stopped_ || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        auto msg = decode_announcement({buf.data(), n});
        if (!msg || msg->first == self_) continue;
        // The address is the datagram's source but the port is the announced one, since
        // announcements leave from the discovery socket and not from the QUIC port.
        heard(msg->first, UdpEndpoint(from.address(), msg->second));
    }
}

asio::awaitable<void> Discovery::announce_loop() {
    auto self = shared_from_this();
    const auto msg = encode_announcement(self_, port_);
    while (!stopped_) {
        for (const auto& target : config_.announce_to) {
            boost::system::error_code ec;
            socket_.send_to(asio::buffer(msg), target, 0, ec);
        }
        expire();
        announce_timer_.expires_after(config_.interval);
        boost::system::error_code ec;
        co_await announce_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void Discovery::heard(const NodeId& id, const UdpEndpoint& addr) {
    const auto now = std::chrono::steady_clock::now();
    auto it = peers_.find(id);
    if (it != peers_.end() && it->second.address != addr &&
        now - it->second.last_seen < config_.expiry) {
        // Announcements are unauthenticated: the address first heard for an
        // id stands until it falls silent, so a forged one cannot redirect
        // dials to a live peer.
        return;
    }
    // Only an unknown id needs room: expired entries are cleared first, and a table still full
    // drops the newcomer while known peers go on being refreshed. Here it is the end iterator,
    // which erasing from a map leaves valid for the test below.
    if (it == peers_.end() && peers_.size() >= config_.max_peers) {
        expire();
        if (peers_.size() >= config_.max_peers) return;
    }
    const bool news = it == peers_.end() || it->second.address != addr;
    DiscoveredPeer p{id, addr, now};
    peers_[id] = p;
    if (news) {
        util::logger("discovery")->debug("Discovered local peer {}", node_id_hex(id));
        // With 256 entries unread the peer is left out of the queue but stays in the table, which
        // bounds the queue when nobody calls next().
        if (news_.size() < 256) news_.push_back(p);
        news_signal_.cancel();
    }
}

void Discovery::expire() {
    const auto cutoff = std::chrono::steady_clock::now() - config_.expiry;
    for (auto it = peers_.begin(); it != peers_.end();) {
        it = it->second.last_seen < cutoff ? peers_.erase(it) : std::next(it);
    }
}

std::vector<DiscoveredPeer> Discovery::peers() const {
    std::vector<DiscoveredPeer> out;
    for (const auto& [id, p] : peers_) out.push_back(p);
    return out;
}

std::vector<UdpEndpoint> Discovery::addresses_of(const NodeId& id) const {
    auto it = peers_.find(id);
    if (it == peers_.end()) return {};
    return {it->second.address};
}

// The queue is looked at before stopped_, so peers queued before stop() are still handed out. Each
// entry goes to one caller; another one woken by the same cancel() finds the queue empty and waits
// again.
asio::awaitable<DiscoveredPeer> Discovery::next() {
    while (news_.empty()) {
        if (stopped_) throw Error("discovery stopped");
        boost::system::error_code ec;
        co_await news_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // News and a cancelled coroutine both end the wait with an error code, so the coroutine's
        // own cancellation state has to tell them apart.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    auto p = news_.front();
    news_.pop_front();
    co_return p;
}

}  // namespace nimbrel::transport
