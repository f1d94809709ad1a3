// Post requests of the web handler over real TCP with recorded calls in
// place of the network: the redirect stage before everything, the checked
// Location, the punch only with a browser address the local proxy gave,
// the author hint, and the network fallback with its limit and its checks.
#include <gtest/gtest.h>

#include "nimbrel/http/page.hpp"
#include "nimbrel/web/unavailable.hpp"
#include "web/web_fixture.hpp"

namespace nimbrel::web::test {
namespace {

using http::test::get;
using http::test::hex;
using http::test::id_with;
using Calls = std::vector<std::string>;

const types::NodeId kAuthor = id_with(0x3a);
const types::NodeId kHolder = id_with(0x20);
const types::NodeId kPuncher = id_with(0x21);

// The forwarded text goes in as it stands, so a test can pass a list with several items or a last
// item that is no address.
std::string with_forwarded(const std::string& path, const std::string& forwarded) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + forwarded + "\r\n\r\n";
}

class Posts : public WebTest {
protected:
    // These two ids are picked, not computed from the content, while remote.id below is computed.
    // A copy stored here is shown under such an id, but a post fetched from the network has to
    // hash to its id.
    const types::PostId open_id = id_with(0x50);
    const types::PostId closed_id = id_with(0x60);
    types::Post open_post;
    protocol::SyncPost remote;  // a post only the network has

    void SetUp() override {
        open_post = post_by(kAuthor, "Hello <web>");
        store(open_id, open_post, public_visibility());
        store(closed_id, post_by(kAuthor, "c2VjcmV0"), encrypted_visibility());
        with_db([&](storage::Storage& db) {
            types::PublicProfile profile;
            profile.node_id = kAuthor;
            profile.display_name = "Ann";
            profile.updated_at = 1;
            db.store_profile(profile);
            // The tests later set HTTP addresses and NAT mappings on these three ids, so they are
            // added as peers before any test body runs.
            for (const auto& id : {kAuthor, kHolder, kPuncher}) db.add_peer(id);
        });
        // This post is deliberately left out of the database, so a test that finds it there knows
        // that the handler stored it. Its id is taken after the content is final.
        remote.post = post_by(kAuthor, "from afar");
        remote.id = content::compute_post_id(remote.post);
        remote.visibility = public_visibility();
        start_web();
    }

    // Records the holder in the database only. Whether it counts as linked comes from
    // script.connected or script.sessions, and a redirect also needs an HTTP address or a
    // successful punch.
    void holds(const types::PostId& post, const types::NodeId& holder) {
        with_db([&](storage::Storage& db) { db.touch_file_holder(post, holder, {}, storage::HolderDirection::Sent); });
    }
    void http_address(const types::NodeId& peer, const std::string& address) {
        with_db([&](storage::Storage& db) { db.set_peer_http_info(peer, true, address); });
    }
    void mapping(const types::NodeId& peer, types::NatMapping m) {
        with_db([&](storage::Storage& db) {
            db.set_peer_nat_profile(peer, types::NatProfile{m, types::NatFiltering::Unknown});
        });
    }
    // "Ann" is the display name stored for kAuthor in SetUp; the page is compared whole, so a
    // change to that profile must be made here too.
    std::string page() { return ok("text/html; charset=utf-8", http::render_post_html(open_post, open_id, "Ann")); }
    static std::string unavailable() { return ok("text/html; charset=utf-8", render_unavailable_screen()); }
    std::string url(const std::string& address, const types::PostId& id) {
        return "http://" + address + "/p/" + hex(id);
    }
    bool stored(const types::PostId& id) {
        bool found = false;
        with_db([&](storage::Storage& db) { found = db.get_post(id).has_value(); });
        return found;
    }
};

TEST_F(Posts, ALinkedHolderWithAGoodHttpAddressGetsTheBrowserEvenForAPostHeldHere) {
    holds(open_id, kHolder);
    struct Case {
        std::string address;
        bool redirects;
    };
    const std::vector<Case> cases = {
        {"198.51.100.4:8080", true},
        {"127.0.0.1:8080", false},
        {"0.0.0.0:8080", false},
        {"198.51.100.4:8080\r\nSet-Cookie: a=b", false},
        {"[::1]:8080", false},
        {"[::]:80", false},
        {"host.example:80", false},
    };
    calls->script.connected.insert(kHolder);
    for (const auto& c : cases) {
        // Each round replaces the address of the same linked holder, so the address is the only
        // thing that varies. A refused one leads to the page of the post stored here, not to an
        // error.
        http_address(kHolder, c.address);
        EXPECT_EQ(ask(get("/p/" + hex(open_id))), c.redirects ? redirect(url(c.address, open_id)) : page())
            << c.address;
    }
    // Linked by a session only, it still counts; not linked at all, it does not.
    http_address(kHolder, "198.51.100.4:8080");
    // The address set just above replaces host.example:80 from the last row, which would give no
    // redirect whatever the links are. From here on only the link state decides.
    calls->script.connected.clear();
    calls->script.sessions.insert(kHolder);
    EXPECT_EQ(ask(get("/p/" + hex(open_id))), redirect(url("198.51.100.4:8080", open_id)));
    calls->script.sessions.clear();
    EXPECT_EQ(ask(get("/p/" + hex(open_id))), page());
}

TEST_F(Posts, UpperCaseIdsRedirectInLowerCaseAndLogAsSent) {
    holds(open_id, kHolder);
    http_address(kHolder, "198.51.100.4:8080");
    calls->script.connected.insert(kHolder);
    std::string sent = hex(open_id);
    // std::toupper is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (auto& c : sent) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ask(get("/p/" + sent + "?x=1")), redirect(url("198.51.100.4:8080", open_id)));
    // The log keeps the digits as the browser sent them, while the URL is written from the parsed
    // id and so comes out in lower case and without the query.
    EXPECT_EQ(log.count("Web: redirected post " + sent + " to " + url("198.51.100.4:8080", open_id)), 1u);
}

TEST_F(Posts, TheAuthorHintComesFirstOnlyInAPathOf132Bytes) {
    holds(open_id, kHolder);
    http_address(kHolder, "198.51.100.4:8080");
    http_address(kAuthor, "198.51.100.7:80");
    calls->script.connected = {kHolder, kAuthor};
    const std::string base = "/p/" + hex(open_id);
    // 3 bytes of "/p/", 64 digits, 1 separator and 64 digits make 132, and the separator may be
    // '/' or '-'. kAuthor is not yet recorded as a holder, so its address can only be reached
    // through the hint. The two paths after these have 131 and 133 bytes; their hint is ignored
    // and kHolder gets the browser.
    EXPECT_EQ(ask(get(base + "/" + hex(kAuthor))), redirect(url("198.51.100.7:80", open_id)));
    EXPECT_EQ(ask(get(base + "-" + hex(kAuthor))), redirect(url("198.51.100.7:80", open_id)));
    EXPECT_EQ(ask(get(base + "/" + hex(kAuthor).substr(1))), redirect(url("198.51.100.4:8080", open_id)));
    EXPECT_EQ(ask(get(base + "/" + hex(kAuthor) + "a")), redirect(url("198.51.100.4:8080", open_id)));
    // A hint that is also a holder is asked once.
    calls->calls.clear();
    // With nobody linked no candidate ends the stage early, so kAuthor would be asked twice if the
    // hint and the holder entry were not merged.
    calls->script.connected.clear();
    holds(open_id, kAuthor);
    EXPECT_EQ(ask(get(base + "/" + hex(kAuthor))), page());
    EXPECT_EQ(std::count(calls->calls.begin(), calls->calls.end(), "is_connected " + hex(kAuthor)), 1);
}

TEST_F(Posts, APunchOnlyForALinkedEimHolderAndABrowserAddressFromTheLocalProxy) {
    holds(open_id, kPuncher);
    holds(open_id, kHolder);
    // Neither holder has an HTTP address in this test, so a redirect can only come from a punch.
    // Both are linked, which leaves the mapping as the difference between them.
    mapping(kPuncher, types::NatMapping::Eim);
    mapping(kHolder, types::NatMapping::Edm);
    calls->script.connected = {kPuncher, kHolder};
    calls->script.punches[kPuncher] = std::string("198.51.100.9:8080");
    const std::string path = "/p/" + hex(open_id);

    // No header, or a last item that is no address: no punch.
    EXPECT_EQ(ask(get(path)), page());
    EXPECT_EQ(ask(with_forwarded(path, "203.0.113.66, unknown")), page());
    // rfind with position 0 matches only at the start of the string, so this looks for calls that
    // begin with "punch".
    for (const auto& call : calls->calls) EXPECT_EQ(call.rfind("punch", 0), std::string::npos) << call;

    calls->calls.clear();
    EXPECT_EQ(ask(with_forwarded(path, "203.0.113.66, 127.0.0.60")), redirect(url("198.51.100.9:8080", open_id)));
    EXPECT_EQ(std::count(calls->calls.begin(), calls->calls.end(), "punch " + hex(kPuncher) + " 127.0.0.60"), 1);
    EXPECT_EQ(log.count("Web: TCP punch succeeded for " + hex(kPuncher) + ", redirecting to 198.51.100.9:8080"), 1u);
    // The edm holder is never punched.
    for (const auto& call : calls->calls) EXPECT_EQ(call.find("punch " + hex(kHolder)), std::string::npos);

    // A punch result that is no redirect target, no success or an error: no redirect.
    for (const PunchAnswer& answer :
         {PunchAnswer(std::string("127.0.0.1:80")), PunchAnswer(NoPunch{}), PunchAnswer(Error("actor dropped"))}) {
        // The three answers take different ways: an address that may not be a redirect target, an
        // empty result, and a thrown error. Each must still end in the local page, so a failing
        // punch never fails the request.
        calls->script.punches[kPuncher] = answer;
        EXPECT_EQ(ask(with_forwarded(path, "127.0.0.60")), page());
    }
    EXPECT_EQ(log.count("Web: TCP punch failed for " + hex(kPuncher)), 1u);
    EXPECT_EQ(log.count("Web: TCP punch error for " + hex(kPuncher) + ": actor dropped"), 1u);

    // Not linked: skipped without a punch.
    calls->calls.clear();
    // The mapping and the browser address would still allow a punch, so the missing link alone has
    // to stop it before the call is made.
    calls->script.connected.clear();
    EXPECT_EQ(ask(with_forwarded(path, "127.0.0.60")), page());
    for (const auto& call : calls->calls) EXPECT_EQ(call.rfind("punch", 0), std::string::npos) << call;
}

TEST_F(Posts, TheNetworkFallbackStoresWhatCameAndShowsItWhenPublic) {
    const std::string hint = "/" + hex(kAuthor);
    // The author is reachable and holds the post, so the hint in the path is enough and no search
    // result needs to be scripted.
    calls->script.reachable.insert(kAuthor);
    calls->script.holds[kAuthor] = remote;
    EXPECT_EQ(ask(get("/p/" + hex(remote.id) + hint)),
              ok("text/html; charset=utf-8", http::render_post_html(remote.post, remote.id, "Ann")));
    EXPECT_TRUE(stored(remote.id));
    EXPECT_EQ(log.count("Web: proxying post " + hex(remote.id) + " via QUIC (no redirect candidate found)"), 1u);

    // Not public: stored, and the unavailable page.
    protocol::SyncPost sealed = remote;
    sealed.post.content = "c2VhbGVk";
    // The id is computed again after the content changes. With the old id the post would be
    // dropped by the hash check and never reach the visibility check meant here.
    sealed.id = content::compute_post_id(sealed.post);
    sealed.visibility = encrypted_visibility();
    calls->script.holds[kAuthor] = sealed;
    EXPECT_EQ(ask(get("/p/" + hex(sealed.id) + hint)), unavailable());
    EXPECT_TRUE(stored(sealed.id));

    // A stored post that is not public is not served; the fallback finds nothing.
    EXPECT_EQ(ask(get("/p/" + hex(closed_id))), unavailable());
    // One line in total: the two fetches above got their post from the hint, so only the request
    // for closed_id, with no hint and no search result, ends without a post.
    EXPECT_EQ(log.count("Web: post not found via network search"), 1u);
}

TEST_F(Posts, WhatDoesNotHashToItsIdIsNeitherShownNorStored) {
    // The copy keeps remote.id, so comparing ids would accept it; only hashing the content again
    // shows the difference. No search result is scripted, so nothing replaces the refused copy.
    protocol::SyncPost altered = remote;
    altered.post.content = "altered in the holder's database";
    calls->script.reachable.insert(kAuthor);
    calls->script.holds[kAuthor] = altered;
    EXPECT_EQ(ask(get("/p/" + hex(remote.id) + "/" + hex(kAuthor))), unavailable());
    EXPECT_FALSE(stored(remote.id));
}

TEST_F(Posts, FailuresAndSilenceOfTheNetworkEndInTheUnavailablePage) {
    calls->script.search_error = "actor dropped";
    EXPECT_EQ(ask(get("/p/" + hex(remote.id))), unavailable());
    EXPECT_EQ(log.count("Web: network search failed: actor dropped"), 1u);

    // A hint that never answers: the warning and the page at 15 s.
    calls->script.mute.insert(kAuthor);
    EXPECT_EQ(ask_then_advance(get("/p/" + hex(remote.id) + "/" + hex(kAuthor)), "connect " + hex(kAuthor), 15s),
              unavailable());
    EXPECT_EQ(log.count("Web: network search timed out (15s)"), 1u);
}

}  // namespace
}  // namespace nimbrel::web::test
