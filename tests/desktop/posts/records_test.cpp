// The page's post records: one stored fixture of about thirty posts that
// covers every rule of the record (own and foreign encrypted, unreadable,
// circle posts opened and not, missing and unreadable intents, a persona
// without a name, reactions of the default and of another persona, withdrawn
// reactions and deleted comments), built both ways; and the database work
// of the page builder, counted statement by statement; and the authors'
// names, which the page builder resolves all on one connection, against the
// resolution one author at a time.
#include <atomic>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/posts/post_records.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/node/personas.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/util/error.hpp"
#include "post_fixture.hpp"

namespace nimbrel::desktop::testing::posts {
namespace {

using commands::posts::ListedPost;
using commands::posts::NameLookup;

// Fills a node with posts, reactions and comments and checks the records built from them. The
// fixture keeps the posts in a fixed list, the input of both post_to_dto and post_to_dto_batch,
// and a map from names to ids, so checks find a record by name and not by position. The tests then
// compare the two builders record by record, count SQL statements through a trace hook, take a
// table away to see what survives, and hold author names against a table of expected ones.
struct Fixture {
    CommandFixture f;
    Author friend_author = make_author();
    Author stranger = make_author();
    NodeId quiet_persona{};   // a persona with an empty name
    NodeId named_persona{};   // "Work"
    std::vector<ListedPost> listed;
    std::map<std::string, PostId> named;  // the posts the checks name

    // `text` stands for the decrypted text that the caller of the record builders supplies along
    // with the post. Names must be unique: a repeated one would redirect the map to the later post
    // while both stay in the list.
    void add(const std::string& name, const StoredPost& s, std::optional<std::string> text = std::nullopt) {
        listed.push_back({s.id, s.post, s.visibility, std::move(text)});
        named[name] = s.id;
    }

    Fixture() {
        auto& node = *f.node();
        quiet_persona = f.run(node::create_posting_identity(node, "")).node_id;
        named_persona = f.run(node::create_posting_identity(node, "Work")).node_id;
        const NodeId me = node.default_posting_id;
        // The node's own default persona as an Author, with its real secret, so that posts can be
        // encrypted in its name.
        Author me_author{me, node.default_posting_secret};
        const Group opened = make_group();
        const Group closed = make_group();
        // Only this group's seed is stored. Posts of `closed` are sealed the same way, but their
        // key is not held here.
        hold_group_seed(f, opened);

        // Each post takes the next value, so no two share a time and list order is also time
        // order.
        std::uint64_t t = 10'000;
        add("own_public", store_public(f, me, t++, "hello"));
        // The text is handed in on purpose for a public post: the record must ignore it and leave
        // decryptedContent null.
        add("own_public_with_text", store_public(f, me, t++, "shown as is"), "a text that must not show");
        add("quiet_persona_post", store_public(f, quiet_persona, t++, "from the quiet one"));
        add("named_persona_post", store_public(f, named_persona, t++, "from work"));
        {
            auto s = store_encrypted(f, me_author, t++, "own secret", {friend_author.id});
            add("own_encrypted", s, "own secret");
        }
        {
            // Of the two posts by this friend, this one is sealed for our default persona and
            // comes with its text; the next is sealed for a stranger and has none. That difference
            // separates "encrypted-for-me" from "encrypted".
            auto s = store_encrypted(f, friend_author, t++, "for me", {me});
            add("foreign_encrypted", s, "for me");
        }
        add("unreadable", store_encrypted(f, friend_author, t++, "not for me", {stranger.id}));
        add("group_opened", store_group_post(f, friend_author.id, opened, t++, "circle text"), "circle text");
        add("group_closed", store_group_post(f, friend_author.id, closed, t++, "closed circle"));
        add("no_intent", store_public(f, friend_author.id, t++, "no intent", std::nullopt));
        {
            auto s = store_public(f, friend_author.id, t++, "bad intent");
            // Leaves cut-off JSON in the column, so an intent is present but can't be parsed. It
            // must read as "unknown", just like the missing one above.
            edit_post_row(f, s.id, "UPDATE posts SET visibility_intent = '{\"Nope\"' WHERE id = ?1");
            add("unreadable_intent", s);
        }
        add("friends", store_public(f, me, t++, "friends", intent_of(VisibilityIntent::Friends{})));
        add("circle", store_public(f, me, t++, "circle", intent_of(VisibilityIntent::Circle{"c"})));
        add("direct", store_public(f, me, t++, "direct", intent_of(VisibilityIntent::Direct{{stranger.id}})));
        add("control", store_public(f, me, t++, "control", intent_of(VisibilityIntent::Control{})));
        add("profile", store_public(f, me, t++, "profile", intent_of(VisibilityIntent::Profile{})));
        add("gkd", store_public(f, me, t++, "gkd", intent_of(VisibilityIntent::GroupKeyDistribute{})));
        add("announcement", store_public(f, me, t++, "ann", intent_of(VisibilityIntent::Announcement{})));
        {
            std::vector<types::Attachment> atts{{random_id(), "image/png", 123}, {random_id(), "video/mp4", 0}};
            add("attachments", store_post(f, stranger.id, t++, "with files", PostVisibility{PostVisibility::Public{}},
                                          intent_of(VisibilityIntent::Public{}), atts));
        }
        // Plain posts that raise the list from 19 to 30 and give the stranger 12 in all, enough to
        // show that an author's name is looked up once and not per post.
        for (int i = 0; i < 11; ++i) add("stranger_" + std::to_string(i), store_public(f, stranger.id, t++, "s"));

        // Reactions: three of one emoji (one by the default persona), two of
        // another by the other personas, one withdrawn by the default.
        const PostId rp = named["own_public"];
        // The expected counts follow from these rows: three hearts, one of them ours, give 3 and
        // reactedByMe true; two thumbs by our other personas give 2 and false; the withdrawn flame
        // gives no entry at all.
        react(f, me, rp, "❤");
        react(f, friend_author.id, rp, "❤");
        react(f, stranger.id, rp, "❤");
        react(f, quiet_persona, rp, "👍");
        react(f, named_persona, rp, "👍");
        react(f, me, rp, "🔥", 1000, true);
        comment(f, friend_author.id, rp, 1);
        comment(f, stranger.id, rp, 2);
        // Deleted, so the count for this post is 2 and not 3.
        comment(f, stranger.id, rp, 3, true);
        react(f, quiet_persona, named["foreign_encrypted"], "👀");
        comment(f, me, named["group_opened"], 4);
    }

    std::size_t index_of(const std::string& name) const {
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (listed[i].id == named.at(name)) return i;
        }
        throw std::runtime_error("no post " + name);
    }

    // Returns a reference into `records`, so the array must outlive it: pass a named value, not a
    // temporary.
    const Json& by_name(const Json& records, const std::string& name) const {
        const std::string id = hex(named.at(name));
        for (const auto& r : records) {
            if (r["id"] == id) return r;
        }
        throw std::runtime_error("no record " + name);
    }
};

Json as_json(const std::vector<records::PostDto>& dtos) { return records::write(dtos); }

TEST(PostRecords, TheBatchGivesTheSingleFormsRecordsAndBothFollowTheRules) {
    Fixture x;
    auto& node = *x.f.node();
    ASSERT_GE(x.listed.size(), 30u);
    std::vector<records::PostDto> single;
    for (const auto& p : x.listed) single.push_back(x.f.run(commands::posts::post_to_dto(node, p)));
    const auto batch = x.f.run(commands::posts::post_to_dto_batch(node, x.listed));
    ASSERT_EQ(batch.size(), x.listed.size());
    const Json s = as_json(single);
    const Json b = as_json(batch);
    // Comparing by index also fixes the order: the batch has to answer in the order of its input.
    for (std::size_t i = 0; i < x.listed.size(); ++i) EXPECT_EQ(b[i], s[i]) << "post " << i;

    const std::string me = hex(node.default_posting_id);
    const Json& own = x.by_name(b, "own_public");
    EXPECT_EQ(own["author"], me);
    EXPECT_EQ(own["isMe"], true);
    EXPECT_EQ(own["visibility"], "public");
    EXPECT_EQ(own["intentKind"], "public");
    EXPECT_EQ(own["decryptedContent"], nullptr);
    // Whole arrays are compared, so the order of the emojis and the absence of the withdrawn one
    // are checked along with the numbers.
    EXPECT_EQ(own["reactionCounts"],
              Json::parse(R"([{"emoji":"❤","count":3,"reactedByMe":true},{"emoji":"👍","count":2,"reactedByMe":false}])"));
    EXPECT_EQ(own["commentCount"], 2);
    EXPECT_EQ(x.by_name(b, "own_public_with_text")["decryptedContent"], nullptr);
    // The default persona's own name is empty, as the node opened it.
    EXPECT_EQ(own["asPersona"], nullptr);

    const Json& quiet = x.by_name(b, "quiet_persona_post");
    EXPECT_EQ(quiet["isMe"], true);
    EXPECT_EQ(quiet["asPersona"], nullptr);
    EXPECT_EQ(x.by_name(b, "named_persona_post")["asPersona"], "Work");

    const Json& own_enc = x.by_name(b, "own_encrypted");
    EXPECT_EQ(own_enc["visibility"], "encrypted");
    EXPECT_EQ(own_enc["decryptedContent"], "own secret");
    EXPECT_EQ(own_enc["intentKind"], "direct");
    // One recipient was named, but the author is added, since otherwise the writer could not open
    // the post again.
    EXPECT_EQ(own_enc["recipients"].size(), 2u);  // the friend and the author
    EXPECT_EQ(own_enc["recipients"][0], hex(x.friend_author.id));

    const Json& foreign = x.by_name(b, "foreign_encrypted");
    EXPECT_EQ(foreign["visibility"], "encrypted-for-me");
    EXPECT_EQ(foreign["decryptedContent"], "for me");
    EXPECT_EQ(foreign["isMe"], false);
    EXPECT_EQ(foreign["asPersona"], nullptr);
    // Only the default persona's reaction sets reactedByMe.
    EXPECT_EQ(foreign["reactionCounts"], Json::parse(R"([{"emoji":"👀","count":1,"reactedByMe":false}])"));

    const Json& unreadable = x.by_name(b, "unreadable");
    EXPECT_EQ(unreadable["visibility"], "encrypted");
    EXPECT_EQ(unreadable["decryptedContent"], nullptr);
    // The content stays the stored ciphertext. The test wants it neither emptied nor equal to the
    // plain text.
    EXPECT_NE(unreadable["content"], "not for me");
    EXPECT_FALSE(unreadable["content"].get<std::string>().empty());

    const Json& opened = x.by_name(b, "group_opened");
    EXPECT_EQ(opened["visibility"], "encrypted-for-me");
    EXPECT_EQ(opened["decryptedContent"], "circle text");
    // A circle post is sealed for a group key and not for single people, so there is no recipient
    // list to show, whether the post opens here or not.
    EXPECT_EQ(opened["recipients"], Json::array());
    EXPECT_EQ(opened["intentKind"], "circle");
    EXPECT_EQ(opened["commentCount"], 1);
    EXPECT_EQ(x.by_name(b, "group_closed")["visibility"], "encrypted");
    EXPECT_EQ(x.by_name(b, "group_closed")["recipients"], Json::array());

    // Expected word for each intent, with both the missing and the unparsable one as "unknown".
    // The `gkd` row shows the only kind here whose word is written with underscores.
    const std::vector<std::pair<std::string, std::string>> words{
        {"no_intent", "unknown"}, {"unreadable_intent", "unknown"}, {"friends", "friends"},
        {"circle", "circle"},     {"direct", "direct"},             {"control", "control"},
        {"profile", "profile"},   {"gkd", "group_key_distribute"},  {"announcement", "announcement"},
        {"stranger_0", "public"}};
    for (const auto& [name, word] : words) EXPECT_EQ(x.by_name(b, name)["intentKind"], word) << name;

    {
        const auto& atts = x.listed[x.index_of("attachments")].post.attachments;
        // The second attachment has size 0, which must appear as a number and not be left out.
        EXPECT_EQ(x.by_name(b, "attachments")["attachments"],
                  Json::parse("[{\"cid\":\"" + hex(atts[0].cid) +
                              "\",\"mimeType\":\"image/png\",\"sizeBytes\":123},{\"cid\":\"" + hex(atts[1].cid) +
                              "\",\"mimeType\":\"video/mp4\",\"sizeBytes\":0}]"));
    }
    EXPECT_EQ(x.by_name(b, "stranger_3")["reactionCounts"], Json::array());
    EXPECT_EQ(x.by_name(b, "stranger_3")["commentCount"], 0);
}

// Counts the statements every connection of the node's pool starts.
struct StatementCounter {
    // Atomic because the pool's connections may run their statements on other threads than the
    // test's.
    std::atomic<int> statements{0};

    static int on_trace(unsigned, void* self, void* stmt, void*) {
        // SQLite allocates this text, so it has to be released with sqlite3_free, and it can be
        // null, hence the check before it is read. Texts that start with "--" are SQL comments and
        // are not counted.
        const char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
        const bool comment = text && std::string_view(text).starts_with("--");
        sqlite3_free(const_cast<char*>(text));
        if (!comment) ++static_cast<StatementCounter*>(self)->statements;
        return 0;
    }

    void install(CommandFixture& f, bool on) {
        f.run([](node::Node* n, StatementCounter* self, bool on) -> asio::awaitable<int> {
            // All guards are held at the same time on purpose. Taking and returning them one by
            // one could yield the same connection twice and leave another without the hook.
            std::vector<storage::StorageGuard> all;
            for (std::size_t i = 0; i < storage::StoragePool::kConnections; ++i) {
                auto getting = n->storage->get();
                all.push_back(co_await std::move(getting));
            }
            for (auto& g : all) {
                // SQLite keeps `self` as a raw pointer on the connection, so the counter must
                // outlive the hook: call install again with `on` false before the counter is
                // destroyed.
                sqlite3_trace_v2(g->db().sqlite().getHandle(), on ? SQLITE_TRACE_STMT : 0, on ? &on_trace : nullptr,
                                 self);
            }
            co_return 0;
        }(f.node().get(), this, on));
    }
};

TEST(PostRecords, TheBatchMakesFourQueriesAndNamesEachAuthorOnceEvenWhenThatFails) {
    Fixture x;
    auto& node = *x.f.node();
    std::map<NodeId, int> asked;
    std::mutex asked_mutex;
    const NodeId failing = x.stranger.id;
    // This coroutine lambda uses its captures while it runs, so the closure is kept in the named
    // `names`, which outlives each run below.
    NameLookup names = [&](const NodeId& author) -> asio::awaitable<std::optional<std::string>> {
        {
            // The inner block releases the lock before the lookup throws or returns, so it is held
            // only for the count.
            std::lock_guard lock(asked_mutex);
            ++asked[author];
        }
        // Fails for one author only, which lets the test see that the other names still arrive.
        if (author == failing) throw Error("name lookup failed");
        co_return "name of " + hex(author).substr(0, 4);
    };
    StatementCounter counter;
    counter.install(x.f, true);
    const auto batch = x.f.run(commands::posts::post_to_dto_batch(node, x.listed, names));
    // exchange reads the count and resets it to zero, so each build is measured by itself.
    const int batch_statements = counter.statements.exchange(0);
    const auto one = x.f.run(commands::posts::post_to_dto(node, x.listed[0], names));
    const int single_statements = counter.statements.exchange(0);
    const auto none = x.f.run(commands::posts::post_to_dto_batch(node, {}, names));
    const int empty_statements = counter.statements.exchange(0);
    counter.install(x.f, false);

    // Four statements for 30 posts, the same as for one: the number must not grow with the list.
    // Names come from the injected lookup, so resolving them adds nothing to the count.
    EXPECT_EQ(batch_statements, 4);
    EXPECT_EQ(single_statements, 4);  // personas, intent, reactions, comments
    EXPECT_EQ(empty_statements, 0);
    EXPECT_TRUE(none.empty());
    std::set<NodeId> authors;
    for (const auto& p : x.listed) authors.insert(p.post.author);
    // The single call above asked once more for its author.
    EXPECT_EQ(asked.size(), authors.size());
    // The first post's author was asked for once by the batch and once by the single call, which
    // makes 2. The others stay at 1, including the failing one, so a failure is not retried for
    // that author's next post.
    for (const auto& [author, n] : asked) EXPECT_EQ(n, author == x.listed[0].post.author ? 2 : 1);
    int stranger_posts = 0;
    for (const auto& dto : batch) {
        if (dto.author != failing) {
            EXPECT_EQ(dto.author_name, "name of " + hex(dto.author).substr(0, 4));
            continue;
        }
        ++stranger_posts;
        // A failed lookup costs only the name: the author's records are still there, with no name
        // in them.
        EXPECT_EQ(dto.author_name, std::nullopt);
    }
    EXPECT_GE(stranger_posts, 10);
    EXPECT_EQ(one.author_name, "name of " + hex(one.author).substr(0, 4));
}

TEST(PostRecords, AFailedQueryEmptiesOnlyItsOwnFieldGroup) {
    Fixture x;
    auto& node = *x.f.node();
    // The comments table gone: every count reads 0, the rest stays.
    with_db(x.f, [](storage::Storage& db) {
        // Renaming makes the query for comment counts fail with a missing table, while the queries
        // on other tables still work.
        db.db().exec("ALTER TABLE comments RENAME TO comments_away");
        return 0;
    });
    const auto batch = x.f.run(commands::posts::post_to_dto_batch(node, x.listed));
    const auto single = x.f.run(commands::posts::post_to_dto(node, x.listed[0]));
    // The name is restored before anything is checked, and the checks need no query, as they read
    // only records already built.
    with_db(x.f, [](storage::Storage& db) {
        db.db().exec("ALTER TABLE comments_away RENAME TO comments");
        return 0;
    });
    const Json b = as_json(batch);
    const Json& own = x.by_name(b, "own_public");
    EXPECT_EQ(own["commentCount"], 0);
    // The reactions come from a query of their own, so the failed comment query must leave both
    // emojis in place.
    EXPECT_EQ(own["reactionCounts"].size(), 2u);
    EXPECT_EQ(own["isMe"], true);
    EXPECT_EQ(x.by_name(b, "friends")["intentKind"], "friends");
    EXPECT_EQ(records::write(single)["commentCount"], 0);
    EXPECT_EQ(records::write(single)["reactionCounts"].size(), 2u);
}

TEST(PostRecords, TheBatchNamesEveryKindOfAuthorAsTheOneAuthorResolutionDoes) {
    CommandFixture f;
    auto& node = *f.node();
    const NodeId me = node.default_posting_id;
    const NodeId work = f.run(node::create_posting_identity(node, "Work")).node_id;
    // Writes a profile row directly. `visible` sets public_visible, which decides whether the name
    // may be shown: "Hidden" has a name and still ends up without one.
    const auto profile = [&](const NodeId& id, const std::string& name, bool visible) {
        types::PublicProfile p;
        p.node_id = id;
        p.display_name = name;
        p.updated_at = 1;
        p.public_visible = visible;
        with_db(f, [&](storage::Storage& db) { return db.store_signed_profile(p); });
    };
    const Author alice = make_author(), unnamed = make_author(), hidden = make_author(), bare = make_author();
    const Author carl = make_author(), nora = make_author(), nora_persona = make_author();
    profile(alice.id, "Alice", true);
    profile(unnamed.id, "", true);
    profile(hidden.id, "Hidden", false);
    // A circle profile shown to the second persona, beside a public one.
    profile(carl.id, "Carl in public", true);
    // Only the persona "Work" is in the circle, not the default one. That the circle name wins
    // over "Carl in public" shows that the names visible to each persona of this node count.
    with_db(f, [&](storage::Storage& db) {
        db.create_circle("close");
        db.add_circle_member("close", work);
        types::CircleProfile cp;
        cp.author = carl.id;
        cp.circle_name = "close";
        cp.display_name = "Carl for the circle";
        cp.updated_at = 2;
        db.set_circle_profile(cp);
        return 0;
    });
    // A followed node without a name of its own is named by its persona's.
    profile(nora_persona.id, "Nora", true);
    // Nora has no profile herself. Her name has to come through the follow and the recorded link
    // to the persona, whose profile says "Nora".
    follow(f, nora.id);
    with_db(f, [&](storage::Storage& db) { return storage::record_followed_persona(db.db(), nora.id, nora_persona.id); });

    // Expected names, where nullopt means that the record carries none. Both builders are held
    // against this table, so an error they share would show as well.
    const std::vector<std::pair<NodeId, std::optional<std::string>>> table{
        {alice.id, "Alice"},
        {unnamed.id, std::nullopt},
        {hidden.id, std::nullopt},
        {bare.id, std::nullopt},
        {carl.id, "Carl for the circle"},
        {nora.id, "Nora"},
        {work, std::nullopt},  // an own persona shows what it shows everyone: no profile
    };
    // Mixed authors, a repeated author and posts encrypted to us among them.
    std::vector<ListedPost> listed;
    std::uint64_t t = 1000;
    // Two rounds over seven authors give 14 posts with each author repeated but not side by side,
    // so the batch has to match names by author and not by neighbouring posts. The two encrypted
    // posts below bring the list to 16.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [id, name] : table) {
            auto s = store_public(f, id, t++, "post");
            listed.push_back({s.id, s.post, s.visibility, std::nullopt});
        }
    }
    for (const Author* a : {&alice, &nora}) {
        auto s = store_encrypted(f, *a, t++, "for me", {me});
        listed.push_back({s.id, s.post, s.visibility, "for me"});
    }
    const auto batch = f.run(commands::posts::post_to_dto_batch(node, listed));
    ASSERT_EQ(batch.size(), listed.size());
    // The answers line up with the ids asked for, and an author without a name keeps an empty
    // slot, which the checks by index at the end rely on.
    const auto resolved = f.run(node::resolve_display_names_each(node, {alice.id, carl.id, bare.id, nora.id}));
    ASSERT_EQ(resolved.size(), 4u);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto single = f.run(commands::posts::post_to_dto(node, listed[i]));
        EXPECT_EQ(records::write(batch[i]), records::write(single)) << "post " << i;
        // Finds the expected name by author, as the list repeats the table and then adds posts in
        // another order.
        for (const auto& [id, name] : table) {
            if (id == listed[i].post.author) {
                EXPECT_EQ(batch[i].author_name, name) << "post " << i;
            }
        }
    }
    EXPECT_EQ(resolved[0]->display_name, "Alice");
    EXPECT_EQ(resolved[1]->display_name, "Carl for the circle");
    EXPECT_FALSE(resolved[2].has_value());
    EXPECT_EQ(resolved[3]->display_name, "Nora");
    // The last post is Nora's encrypted one, so a name found through a followed persona also
    // reaches a post that isn't public.
    EXPECT_EQ(batch.back().author_name, "Nora");
}

}  // namespace
}  // namespace nimbrel::desktop::testing::posts
