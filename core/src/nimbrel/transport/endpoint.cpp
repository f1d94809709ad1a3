// The public endpoint and incoming-attempt handles: each call hops onto the
// endpoint's strand; dials race the addresses they are given.
#include "nimbrel/transport/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "nimbrel/transport/handles.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport {

namespace asio = boost::asio;
using detail::ConnState;
using detail::EndpointCore;

namespace detail {
// Gives callers handles on a shared EndpointCore, whose changing state is touched on its strand.
// Endpoint copies, connections and incoming attempts share one EndpointHandle; when the last
// reference goes, this destructor spawns close_all() with its own reference to the core, since a
// destructor cannot wait. The awaitable methods first copy the handle or the core and pass it to a
// body run through on_strand(), so the Endpoint object may go away while a call is suspended. An
// attempt passes from Endpoint::accept() to Incoming::accept() and there becomes a Connection,
// unless it is refused.
EndpointHandle::~EndpointHandle() {
    auto c = core;
    asio::co_spawn(c->strand, [c]() -> asio::awaitable<void> {
        CloseInfo info;
        info.kind = CloseInfo::Kind::endpoint_closed;
        info.text = "endpoint closed";
        co_await c->close_all(info);
    }, asio::detached);
}
}  // namespace detail

namespace {

Connection make_connection(const std::shared_ptr<ConnState>& c,
                           const std::shared_ptr<detail::EndpointHandle>& ep) {
    return Connection(std::make_shared<detail::ConnHandle>(c, ep));
}

bool link_local(const asio::ip::address& a) {
    if (a.is_v6()) return a.to_v6().is_link_local();
    return (a.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254/16
}

}  // namespace

// The core's constructor binds the sockets, so a bad address throws here, before any loop runs.
// bound holds the ports really obtained, so discovery announces a usable one even when port 0 was
// asked for.
Endpoint Endpoint::bind(const asio::any_io_executor& ex, EndpointConfig config) {
    auto core = std::make_shared<EndpointCore>(ex, std::move(config));
    if (core->config.discovery) {
        core->discovery = std::make_shared<Discovery>(core->strand, *core->config.discovery,
                                                      core->tls.node_id(),
                                                      core->bound.front().port());
    }
    // Posted before the handle exists, so that the close_all() of a handle dropped at once runs
    // after the start, not before it.
    asio::post(core->strand, [core] {
        core->start();
        if (core->discovery) core->discovery->start();
    });
    Endpoint e;
    e.handle_ = std::make_shared<detail::EndpointHandle>(core);
    return e;
}

Endpoint Endpoint::bind_temporary(const asio::any_io_executor& ex) {
    return bind(ex, EndpointConfig(SecretKey::generate()));
}

const NodeId& Endpoint::node_id() const { return handle_->core->tls.node_id(); }

const std::vector<UdpEndpoint>& Endpoint::bound_sockets() const { return handle_->core->bound; }

std::vector<UdpEndpoint> Endpoint::direct_addresses() const {
    std::vector<UdpEndpoint> out;
    auto add = [&](const UdpEndpoint& ep) {
        if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
    };
    ifaddrs* list = nullptr;
    const bool have_list = ::getifaddrs(&list) == 0;
    for (const auto& b : handle_->core->bound) {
        if (!b.address().is_unspecified()) {
            if (!link_local(b.address())) add(b);
            continue;
        }
        for (ifaddrs* i = have_list ? list : nullptr; i; i = i->ifa_next) {
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
            asio::ip::address a;
            if (i->ifa_addr->sa_family == AF_INET && b.address().is_v4()) {
                const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
                a = asio::ip::address_v4(ntohl(s->sin_addr.s_addr));
            } else if (i->ifa_addr->sa_family == AF_INET6 && b.address().is_v6()) {
                const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &s->sin6_addr, 16);
                a = asio::ip::address_v6(bytes);
            } else {
                continue;
            }
            if (!link_local(a)) add(UdpEndpoint(a, b.port()));
        }
    }
    if (list) ::freeifaddrs(list);
    return out;
}

EndpointAddr Endpoint::addr() const {
    const auto addresses = direct_addresses();
    return EndpointAddr{node_id(), {addresses.begin(), addresses.end()}};
}

asio::awaitable<Connection> Endpoint::connect(EndpointAddr target, std::string alpn,
                                              DialOptions options) {
    auto eph = handle_;
    auto body = [](std::shared_ptr<detail::EndpointHandle> eph, EndpointAddr target,
                   std::string alpn, DialOptions options) -> asio::awaitable<Connection> {
        auto& ep = *eph->core;
        if (ep.closed) throw Error("endpoint closed");
        std::vector<UdpEndpoint> addresses(target.direct_addresses.begin(), target.direct_addresses.end());
        if (addresses.empty() && ep.discovery) addresses = ep.discovery->addresses_of(target.node_id);
        if (addresses.empty()) throw Error("no address for peer");
        if (addresses.size() > kMaxDialAddresses) addresses.resize(kMaxDialAddresses);
        auto watcher = std::make_shared<detail::Signal>(ep.strand);
        std::vector<std::shared_ptr<ConnState>> attempts;
        std::string first_error;
        // The destructor runs however the dial ends: by return, by exception or by destruction of
        // the suspended coroutine. It refers to attempts and so has to be declared after it; with
        // winner still null, every attempt is closed.
        struct Losers {
            std::vector<std::shared_ptr<ConnState>>& all;
            std::shared_ptr<ConnState> winner;
            ~Losers() {
                for (auto& c : all) {
                    c->watcher.reset();
                    if (c == winner) continue;
                    // One close for the peer, then gone: a dial given up
                    // (lost, failed or cancelled) keeps no state around.
                    c->close(0, "");
                    c->abandon(c->close_info().value_or(CloseInfo{}));
                }
            }
        } losers{attempts, nullptr};
        // Wakes the loop when the next address is due.
        detail::DeadlineTimer stagger(ep.strand, ep.config.clock);
        std::size_t next = 0;
        // Starts one attempt. An address whose dial() throws, say for want of a socket of its
        // family, is passed over at once, and only the first such error is kept. The timer's
        // handler holds the watcher itself, because it may run after this frame is gone.
        auto start_next = [&] {
            while (next < addresses.size()) {
                try {
                    auto c = ep.dial(target.node_id, addresses[next++], alpn,
                                     options.handshake_timeout);
                    c->watcher = watcher;
                    attempts.push_back(std::move(c));
                    break;
                } catch (const Error& e) {
                    if (first_error.empty()) first_error = e.what();
                }
            }
            if (next < addresses.size()) {
                stagger.expires_after(kDialStagger);
                stagger.async_wait([watcher](boost::system::error_code ec) {
                    if (!ec) watcher->notify();
                });
            }
        };
        start_next();
        const auto stagger_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(kDialStagger).count());
        auto next_due = ep.now() + stagger_ns;
        for (;;) {
            // Looked at in list order before any failure is considered: of two handshakes found
            // complete in the same pass, the earlier address wins.
            for (auto& c : attempts) {
                if (c->handshake_finished()) {
                    losers.winner = c;
                    co_return make_connection(c, eph);
                }
            }
            bool all_done = true;
            for (auto& c : attempts) all_done = all_done && c->finished();
            // With three addresses and the first failing after 40 ms, nothing is left running, so
            // the second starts then and the third is due at about 290 ms, or sooner if the second
            // fails too.
            if (next < addresses.size() &&
                (all_done || ep.now() >= next_due)) {
                stagger.cancel();
                start_next();
                next_due = ep.now() + stagger_ns;
                continue;
            }
            if (all_done) {
                // With no attempts all_done is trivially true. It means that dial() threw for
                // every address, as start_next() stops only at a success or at the end of the
                // list.
                if (attempts.empty()) throw Error(first_error);
                // The first address's reason, unless a later one says more than a timeout.
                std::string text = attempts.front()->close_info()->text;
                for (auto& c : attempts) {
                    if (c->close_info()->kind != CloseInfo::Kind::handshake_timeout) {
                        text = c->close_info()->text;
                        break;
                    }
                }
                throw Error(text);
            }
            co_await watcher->wait();
        }
    };
    co_return co_await detail::on_strand(
        eph->core->strand, body(eph, std::move(target), std::move(alpn), options));
}

asio::awaitable<AttemptCounts> Endpoint::attempt_counts() const {
    auto core = handle_->core;
    // incoming_attempts() also drops finished handshakes and outdated failures from the core's
    // lists, so even this count has to run on the strand. The last number overlaps the handshake
    // counts, since live holds a connection from its dial or accept on.
    auto body = [](std::shared_ptr<EndpointCore> core) -> asio::awaitable<AttemptCounts> {
        const auto in = core->incoming_attempts();
        co_return AttemptCounts{in.waiting, in.handshaking, core->outgoing_handshakes(),
                                core->live.size()};
    };
    co_return co_await detail::on_strand(core->strand, body(core));
}

asio::awaitable<Incoming> Endpoint::accept() {
    auto eph = handle_;
    auto body = [](std::shared_ptr<detail::EndpointHandle> eph) -> asio::awaitable<Incoming> {
        auto& ep = *eph->core;
        for (;;) {
            // take_incoming() skips attempts that were refused while queued. Closing the endpoint
            // empties the queue and notifies the signal, which brings a waiting caller to the
            // check below.
            if (auto inc = ep.take_incoming()) co_return Incoming(eph, inc);
            if (ep.closed) throw Error("endpoint closed");
            co_await ep.incoming_signal.wait();
        }
    };
    co_return co_await detail::on_strand(eph->core->strand, body(eph));
}

asio::awaitable<void> Endpoint::close() {
    auto core = handle_->core;
    auto body = [](std::shared_ptr<EndpointCore> core) -> asio::awaitable<void> {
        CloseInfo info;
        info.kind = CloseInfo::Kind::endpoint_closed;
        info.text = "endpoint closed";
        co_await core->close_all(info);
    };
    co_await detail::on_strand(core->strand, body(core));
}

asio::awaitable<std::vector<DiscoveredPeer>> Endpoint::discovered_peers() const {
    auto core = handle_->core;
    auto body = [](std::shared_ptr<EndpointCore> core) -> asio::awaitable<std::vector<DiscoveredPeer>> {
        if (!core->discovery) co_return std::vector<DiscoveredPeer>{};
        co_return core->discovery->peers();
    };
    co_return co_await detail::on_strand(core->strand, body(core));
}

asio::awaitable<DiscoveredPeer> Endpoint::next_discovered() const {
    auto core = handle_->core;
    auto body = [](std::shared_ptr<EndpointCore> core) -> asio::awaitable<DiscoveredPeer> {
        // Throws where discovered_peers() returns an empty list, because there would never be a
        // peer to wait for.
        if (!core->discovery) throw Error("discovery is off");
        co_return co_await core->discovery->next();
    };
    co_return co_await detail::on_strand(core->strand, body(core));
}

// ---- Incoming -------------------------------------------------------------

Incoming::Incoming(std::shared_ptr<detail::EndpointHandle> ep,
                   std::shared_ptr<detail::IncomingState> st)
    : ep_(std::move(ep)), state_(std::move(st)) {}

// The attempt held so far is refused at once; merely dropping it would leave its dialler waiting
// until the attempt's timer ran out. The check against this keeps a self-move from refusing the
// attempt.
Incoming& Incoming::operator=(Incoming&& other) noexcept {
    if (this != &other) {
        refuse();
        ep_ = std::move(other.ep_);
        state_ = std::move(other.state_);
    }
    return *this;
}

Incoming::~Incoming() { refuse(); }

const UdpEndpoint& Incoming::remote_address() const { return state_->from; }

// Posted rather than awaited, because the destructor calls it too. The captured handle keeps its
// own destructor from closing the endpoint before the refusal is sent, and the core ignores an
// attempt already decided.
void Incoming::refuse() {
    if (!state_) return;
    auto core = ep_->core;
    asio::post(core->strand, [core, st = state_, ep = ep_] { core->refuse(*st, "refused"); });
    state_.reset();
    ep_.reset();
}

// Moving the members out uses the attempt up whatever follows: a failed handshake cannot be tried
// again from this object, and its destructor has nothing left to refuse.
asio::awaitable<Connection> Incoming::accept() {
    if (!state_) throw Error("connection attempt already handled");
    auto ep = std::move(ep_);
    auto st = std::move(state_);
    auto body = [](std::shared_ptr<detail::EndpointHandle> eph,
                   std::shared_ptr<detail::IncomingState> st) -> asio::awaitable<Connection> {
        auto c = eph->core->accept(*st);
        // Closes the connection when the coroutine is destroyed or throws while it waits. Both
        // regular ends set done first, as by then the connection goes to the caller or has already
        // ended.
        struct Abort {
            std::shared_ptr<ConnState> c;
            bool done = false;
            ~Abort() {
                if (!done) c->close(0, "");
            }
        } abort{c};
        for (;;) {
            // A handshake that finished is an accepted connection even when
            // the peer's close was read in the same turn: the caller sees the
            // close on its first use, not a failed handshake.
            if (c->handshake_finished()) {
                abort.done = true;
                co_return make_connection(c, eph);
            }
            if (c->finished()) {
                abort.done = true;
                throw Error(c->close_info()->text);
            }
            co_await c->state_signal.wait();
        }
    };
    // Copied beforehand, because ep is moved into body() within the same call, whose arguments are
    // evaluated in no fixed order.
    auto strand = ep->core->strand;
    co_return co_await detail::on_strand(strand, body(std::move(ep), std::move(st)));
}

}  // namespace nimbrel::transport
