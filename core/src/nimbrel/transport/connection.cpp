// The public connection handle: stream opening and acceptance, close and the
// wait for the end, all run on the endpoint's strand.
#include "nimbrel/transport/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "nimbrel/transport/handles.hpp"
#include "nimbrel/transport/stream.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport {

namespace asio = boost::asio;
using detail::ConnState;
using detail::StreamState;

namespace detail {
// The last copy may go on any thread, so the close is posted to the strand; the lambda's copy of
// the state keeps the connection alive until it has run.
ConnHandle::~ConnHandle() {
    auto s = state;
    asio::post(s->ep.strand, [s] { s->close_when_drained(); });
}
}  // namespace detail

namespace {

[[noreturn]] void throw_closed(const ConnState& c) {
    throw Error(c.close_info() ? c.close_info()->text : std::string("connection closed"));
}

asio::awaitable<std::shared_ptr<StreamState>> open_on(std::shared_ptr<ConnState> c, bool bidi) {
    for (;;) {
        if (c->finished()) throw_closed(*c);
        if (auto s = c->open_stream(bidi)) co_return s;
        // open_stream gave nullptr, so the stream limit is reached. Signal does not remember a
        // notify, but none can slip in between that attempt and this wait: both run on the strand
        // with no suspension between them.
        co_await c->open_signal.wait();
    }
}

enum class Kind { uni, bidi, any };

asio::awaitable<std::shared_ptr<StreamState>> accept_on(std::shared_ptr<ConnState> c, Kind kind) {
    for (;;) {
        // The queue is tried before finished(), so a stream still queued when the connection ends
        // is handed out before the error.
        auto s = kind == Kind::any ? c->take_incoming_any() : c->take_incoming(kind == Kind::bidi);
        if (s) {
            // Several acceptors may wait; let the next one look too.
            c->accept_signal.notify();
            co_return s;
        }
        if (c->finished()) throw_closed(*c);
        co_await c->accept_signal.wait();
    }
}

bool fits(const StreamState& s, Kind kind) { return kind == Kind::any || s.bidi == (kind == Kind::bidi); }

// Runs on the caller's executor, not the strand, hence the mutex. The list is ordered by arrival,
// so the first fit is the oldest of its kind.
std::shared_ptr<StreamState> take_returned(detail::ConnHandle& h, Kind kind) {
    std::lock_guard lock(h.returned_mutex);
    for (auto it = h.returned.begin(); it != h.returned.end(); ++it) {
        if (fits(**it, kind)) {
            auto s = *it;
            h.returned.erase(it);
            return s;
        }
    }
    return nullptr;
}

// Keeps the list sorted by arrival: with 3 and 7 held, a returned 5 stops at 7 and goes in before
// it, giving 3, 5, 7.
void put_back(detail::ConnHandle& h, std::shared_ptr<StreamState> s) {
    std::lock_guard lock(h.returned_mutex);
    auto it = h.returned.begin();
    while (it != h.returned.end() && (*it)->arrival < s->arrival) ++it;
    h.returned.insert(it, std::move(s));
}

// The stream taken on the strand, unless the caller was cancelled as it took
// it (it lost a race with a timer, say): then it is kept in the handle for the
// next accept. Kept here rather than in the connection's queue on the strand:
// the next accept can run before anything posted to the strand now would.
asio::awaitable<std::shared_ptr<StreamState>> accept_stream(std::shared_ptr<detail::ConnHandle> h, Kind kind) {
    // Returned streams left the connection's queue earlier, so they go first; this needs no hop
    // and works even after the connection has ended.
    if (auto s = take_returned(*h, kind)) co_return s;
    auto c = h->state;
    auto s = co_await detail::on_strand(c->ep.strand, accept_on(c, kind));
    auto cs = co_await asio::this_coro::cancellation_state;
    // The cancellation can come after accept_on has its stream, and then the await above still
    // returns normally; only the recorded state tells.
    if (cs.cancelled() != asio::cancellation_type::none) {
        put_back(*h, std::move(s));
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return s;
}

}  // namespace

Connection::Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}

// handle_ is used unchecked here and below, so a Connection that may be default-constructed must
// be tested with operator bool first.
std::uint64_t Connection::stable_id() const { return handle_->id; }
const NodeId& Connection::remote_node_id() const { return handle_->peer; }
UdpEndpoint Connection::remote_address() const { return handle_->state->published().remote; }

asio::awaitable<std::optional<UdpEndpoint>> Connection::remote_address_changed(UdpEndpoint seen) const {
    auto body = [](std::shared_ptr<ConnState> c, UdpEndpoint seen) -> asio::awaitable<std::optional<UdpEndpoint>> {
        for (;;) {
            if (c->finished()) co_return std::nullopt;
            // Compared before the wait, so a change made before this call is not missed; a wake-up
            // that finds the address back at seen waits again.
            if (c->remote != seen) co_return c->remote;
            co_await c->remote_signal.wait();
        }
    };
    // body() only creates the coroutine, which holds its own reference to the state; it starts
    // running on the strand.
    co_return co_await detail::on_strand(handle_->state->ep.strand, body(handle_->state, seen));
}
bool Connection::is_client() const { return handle_->client; }

asio::awaitable<BiStream> Connection::open_bi() {
    auto s = co_await detail::on_strand(handle_->state->ep.strand, open_on(handle_->state, true));
    co_return BiStream{SendStream(*this, s), RecvStream(*this, s)};
}

asio::awaitable<SendStream> Connection::open_uni() {
    auto s = co_await detail::on_strand(handle_->state->ep.strand, open_on(handle_->state, false));
    co_return SendStream(*this, s);
}

asio::awaitable<BiStream> Connection::accept_bi() {
    auto s = co_await accept_stream(handle_, Kind::bidi);
    co_return BiStream{SendStream(*this, s), RecvStream(*this, s)};
}

asio::awaitable<RecvStream> Connection::accept_uni() {
    auto s = co_await accept_stream(handle_, Kind::uni);
    co_return RecvStream(*this, s);
}

asio::awaitable<std::variant<RecvStream, BiStream>> Connection::accept_any() {
    auto s = co_await accept_stream(handle_, Kind::any);
    if (s->bidi) co_return BiStream{SendStream(*this, s), RecvStream(*this, s)};
    co_return RecvStream(*this, s);
}

void Connection::close(std::uint64_t code, std::string reason) {
    auto s = handle_->state;
    // Returns before the close has happened; closed() waits for it. The lambda owns the reason, as
    // ConnState::close takes only a view.
    asio::post(s->ep.strand, [s, code, reason = std::move(reason)] { s->close(code, reason); });
}

asio::awaitable<CloseInfo> Connection::closed() const {
    auto body = [](std::shared_ptr<ConnState> c) -> asio::awaitable<CloseInfo> {
        while (!c->finished()) co_await c->state_signal.wait();
        // finished() is true from the closing phase on, so this can return before the closing
        // period is over. The close info must be set by then.
        co_return *c->close_info();
    };
    co_return co_await detail::on_strand(handle_->state->ep.strand, body(handle_->state));
}

asio::awaitable<std::optional<CloseInfo>> Connection::close_info() const {
    auto body = [](std::shared_ptr<ConnState> c) -> asio::awaitable<std::optional<CloseInfo>> {
        co_return c->close_info();
    };
    co_return co_await detail::on_strand(handle_->state->ep.strand, body(handle_->state));
}

std::optional<CloseInfo> Connection::close_info_now() const { return handle_->state->published().close_info; }

asio::awaitable<ConnectionStats> Connection::stats() const {
    auto body = [](std::shared_ptr<ConnState> c) -> asio::awaitable<ConnectionStats> {
        // All the figures are read in one strand step, so they belong to the same moment.
        const auto s = c->stats();
        co_return ConnectionStats{s.path_mtu, std::chrono::nanoseconds(s.smoothed_rtt_ns), s.cwnd,
                                  c->receive_held(), c->send_unacked()};
    };
    co_return co_await detail::on_strand(handle_->state->ep.strand, body(handle_->state));
}

// The pointer is a const member, so it can be read off the strand; sharing it lets the budget
// outlive the connection.
std::shared_ptr<runtime::ByteBudget> Connection::frame_budget() const { return handle_->state->frame_budget; }

asio::awaitable<bool> Connection::update_keys() {
    auto body = [](std::shared_ptr<ConnState> c) -> asio::awaitable<bool> {
        co_return c->initiate_key_update();
    };
    co_return co_await detail::on_strand(handle_->state->ep.strand, body(handle_->state));
}

}  // namespace nimbrel::transport
