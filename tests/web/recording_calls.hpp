// WebCalls that answer from a script and record every call in order, on the
// test's virtual clock: the network fetch, the redirect stage and the blob
// fallback run against them without a network. Ids are named by the test;
// a call is recorded as "<call> <name>", the content search with its post.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/web/calls.hpp"

namespace nimbrel::web::test {

using namespace std::chrono_literals;

// A holder's answer to a punch: its HTTP address, no success, or an error.
struct NoPunch {};
using PunchAnswer = std::variant<std::string, NoPunch, Error>;

struct WebScript {
    std::set<types::NodeId> connected;
    std::set<types::NodeId> sessions;
    // Connects that work; the others fail with "unreachable".
    std::set<types::NodeId> reachable;
    // Posts each holder hands back (as it sends them).
    std::map<types::NodeId, protocol::SyncPost> holds;
    // Holders whose fetch fails.
    std::set<types::NodeId> fetch_fails;
    // Nodes whose connect and fetch never answer.
    std::set<types::NodeId> mute;
    std::optional<types::WormResult> search;
    std::optional<std::string> search_error;
    std::map<types::NodeId, PunchAnswer> punches;
    std::map<types::NodeId, crypto::Bytes> blobs;
};

class RecordingWebCalls final : public WebCalls {
public:
    RecordingWebCalls(runtime::Clock& clock, std::map<types::NodeId, std::string> names)
        : clock_(clock), names_(std::move(names)) {}

    WebScript script;
    std::vector<std::string> calls;

    boost::asio::awaitable<bool> is_connected(types::NodeId peer) override {
        calls.push_back("is_connected " + name(peer));
        co_return script.connected.count(peer) != 0;
    }
    boost::asio::awaitable<bool> has_session(types::NodeId peer) override {
        calls.push_back("has_session " + name(peer));
        co_return script.sessions.count(peer) != 0;
    }
    boost::asio::awaitable<std::optional<std::string>> tcp_punch(types::NodeId holder, types::PostId,
                                                                 std::string browser) override {
        calls.push_back("punch " + name(holder) + " " + browser);
        auto it = script.punches.find(holder);
        if (it == script.punches.end()) co_return std::nullopt;
        if (const auto* error = std::get_if<Error>(&it->second)) throw *error;
        if (const auto* address = std::get_if<std::string>(&it->second)) co_return *address;
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> connect(types::NodeId peer) override {
        calls.push_back("connect " + name(peer));
        co_await hang_if_mute(peer);
        if (script.reachable.count(peer) == 0) throw Error("unreachable");
    }
    boost::asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(types::NodeId holder,
                                                                         types::PostId) override {
        calls.push_back("fetch " + name(holder));
        co_await hang_if_mute(holder);
        if (script.fetch_fails.count(holder) != 0) throw Error("stream reset");
        auto it = script.holds.find(holder);
        if (it == script.holds.end()) co_return std::nullopt;
        co_return it->second;
    }
    boost::asio::awaitable<std::optional<types::WormResult>> content_search(types::NodeId target,
                                                                            types::PostId) override {
        calls.push_back("search " + name(target));
        if (script.search_error) throw Error(*script.search_error);
        co_return script.search;
    }
    boost::asio::awaitable<std::optional<crypto::Bytes>> fetch_blob(types::BlobId, types::NodeId peer) override {
        calls.push_back("fetch_blob " + name(peer));
        co_await hang_if_mute(peer);
        auto it = script.blobs.find(peer);
        if (it == script.blobs.end()) co_return std::nullopt;
        co_return it->second;
    }

    std::string name(const types::NodeId& id) const {
        if (id == types::NodeId{}) return "zero";
        auto it = names_.find(id);
        return it == names_.end() ? types::id_to_hex(id) : it->second;
    }

private:
    boost::asio::awaitable<void> hang_if_mute(const types::NodeId& peer) {
        if (script.mute.count(peer) != 0) co_await clock_.sleep(24h);
    }

    runtime::Clock& clock_;
    std::map<types::NodeId, std::string> names_;
};

}  // namespace nimbrel::web::test
