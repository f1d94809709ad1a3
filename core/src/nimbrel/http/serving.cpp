#include "nimbrel/http/serving.hpp"

#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/http/page.hpp"
#include "nimbrel/http/response.hpp"
#include "nimbrel/http/url.hpp"
#include "nimbrel/network/addresses.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/close_on_exec.hpp"

namespace nimbrel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The stored post when it is public; nothing when missing, unreadable or not public.
std::optional<types::Post> public_post(storage::Storage& db, const types::PostId& post_id) {
    try {
        auto stored = db.get_post_with_visibility(post_id);
        if (!stored || !stored->second.is_public()) return std::nullopt;
        return std::move(stored->first);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether `candidate` accepts a TCP connection within the probe limit. The
// probe connection is closed at once.
asio::awaitable<bool> accepts_tcp(const ServerContext& context, const tcp::endpoint& candidate) {
    tcp::socket probe(context.executor);
    boost::system::error_code opened;
    probe.open(candidate.protocol(), opened);
    if (opened) co_return false;
    util::close_on_exec(probe.native_handle());
    try {
        auto connecting = probe.async_connect(candidate, asio::use_awaitable);
        auto limited = runtime::timeout(*context.clock, kProbeLimit, std::move(connecting));
        const bool connected = co_await std::move(limited);
        co_return connected;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return false;
    }
}

// Whether a holder's address may be probed and offered. An IPv4 address in
// IPv6's mapped form (::ffff:a.b.c.d) reaches the IPv4 address it carries,
// so the IPv4 blocks judge it: a mapped loopback or private address is
// neither probed nor offered.
bool offerable(const types::SocketAddr& address) {
    auto ip = address.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
    return network::is_publicly_routable(ip);
}

}  // namespace

std::optional<types::Attachment> find_public_blob_info(storage::Storage& db, const types::BlobId& blob_id) {
    std::optional<types::PostId> post_id;
    try {
        post_id = db.get_blob_post_id(blob_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!post_id) return std::nullopt;
    auto post = public_post(db, *post_id);
    if (!post) return std::nullopt;
    for (auto& attachment : post->attachments) {
        if (attachment.cid == blob_id) return std::move(attachment);
    }
    return std::nullopt;
}

asio::awaitable<bool> serve_post(tcp::socket& socket, const ServerContext& context, const types::PostId& post_id) {
    std::optional<types::Post> post;
    {
        auto getting = context.storage->get();
        auto db = co_await std::move(getting);
        post = public_post(*db, post_id);
    }
    if (!post) co_return false;
    std::string author_name;
    {
        auto getting = context.storage->get();
        auto db = co_await std::move(getting);
        try {
            if (auto profile = db->get_profile(post->author)) author_name = std::move(profile->display_name);
        } catch (const std::exception&) {
        }
    }
    const std::string page = render_post_html(*post, post_id, author_name);
    const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(page.data()), page.size());
    auto writing = write_http_response(socket, *context.clock, kPageWriteLimit, 200, std::string(kHtml), body);
    co_return co_await std::move(writing);
}

asio::awaitable<bool> serve_blob(tcp::socket& socket, const ServerContext& context, const types::BlobId& blob_id) {
    std::optional<types::Attachment> attachment;
    {
        auto getting = context.storage->get();
        auto db = co_await std::move(getting);
        attachment = find_public_blob_info(*db, blob_id);
    }
    if (!attachment) co_return false;
    std::optional<crypto::Bytes> bytes;
    try {
        bytes = context.blob_store->get(blob_id);
    } catch (const std::exception&) {
        co_return false;
    }
    if (!bytes) co_return false;
    std::string content_type(safe_content_type(attachment->mime_type));
    auto writing = write_http_response(socket, *context.clock, kBlobWriteLimit, 200, std::move(content_type), *bytes);
    co_return co_await std::move(writing);
}

asio::awaitable<bool> try_redirect(tcp::socket& socket, const ServerContext& context, const types::PostId& post_id) {
    std::vector<storage::FileHolder> holders;
    {
        auto getting = context.storage->get();
        auto db = co_await std::move(getting);
        if (!public_post(*db, post_id)) co_return false;
        try {
            holders = db->get_file_holders(post_id);
        } catch (const std::exception&) {
            holders.clear();
        }
    }
    if (holders.size() > kMaxProbes) holders.resize(kMaxProbes);
    std::vector<tcp::endpoint> candidates;
    {
        auto getting = context.storage->get();
        auto db = co_await std::move(getting);
        for (const auto& holder : holders) {
            std::optional<types::PeerRecord> record;
            try {
                record = db->get_peer_record(holder.peer);
            } catch (const std::exception&) {
                continue;
            }
            if (!record) continue;
            for (const auto& address : record->addresses) {
                if (!offerable(address)) continue;
                candidates.emplace_back(address.address(), address.port());
                break;
            }
        }
    }
    const std::string path = "/p/" + types::id_to_hex(post_id);
    for (const auto& candidate : candidates) {
        auto probing = accepts_tcp(context, candidate);
        if (!co_await std::move(probing)) continue;
        std::string url = format_http_url(candidate, path);
        auto writing = write_redirect(socket, *context.clock, kPageWriteLimit, std::move(url));
        co_return co_await std::move(writing);
    }
    co_return false;
}

}  // namespace nimbrel::http
