// The post creation commands: the visibility words (an unknown word stores
// nothing), the order of the checks of each command, strict Base64 of the
// attachments, the node's own limits, and the text of the new post opened
// for the answer (own direct and circle posts).
#include <gtest/gtest.h>

#include "nimbrel/node/personas.hpp"
#include "nimbrel/util/base64.hpp"
#include "post_fixture.hpp"

namespace nimbrel::desktop::testing::posts {
namespace {

// The count comes from the storage itself and not from a listing command, so a refused call that
// still left a post behind shows up as a changed number.
std::uint64_t post_count(CommandFixture& f) {
    return with_db(f, [](storage::Storage& db) { return db.post_count(); });
}

// Two digits make a byte, so 62 digits read as 31 bytes, one short of an id. The count is even and
// each digit is valid, which leaves the length as the one thing to refuse.
std::string hex62() { return std::string(62, 'a'); }

// A circle "family" with one member whose group key (epoch 1) this node holds.
void make_circle(CommandFixture& f, const NodeId& member) {
    const Group g = make_group();
    types::GroupKeyRecord record;
    record.group_id = g.id;
    record.circle_name = "family";
    record.epoch = 1;
    record.group_public_key = g.keys.public_key;
    // The admin is the node's own id, while the posts in these tests are authored under the
    // default posting id or a persona.
    record.admin = f.node()->node_id;
    with_db(f, [&](storage::Storage& db) {
        db.create_circle("family");
        db.add_circle_member("family", member);
        db.create_group_key(record, g.keys.seed);
        return 0;
    });
}

TEST(CreatePost, VisibilityWordsMakeTheirIntentsAndAnyOtherWordStoresNothing) {
    CommandFixture f;
    const Author friend_author = make_author();
    make_circle(f, friend_author.id);
    const std::string recipient = hex(friend_author.id);
    // An empty `intent` selects the failing branch of the loop, where `error` is compared;
    // otherwise `intent` and `visibility` are compared and `error` is not read.
    struct Case {
        Json args;
        std::string intent;      // empty: the call fails with `error`
        std::string visibility;  // of the record
        std::string error;
    };
    // The second row shows that "public" ignores fields meant for other words, even a malformed
    // recipient such as "zz". An absent word means public, but an empty one is unknown, and
    // "Friends" fails because case counts. The circle "nobody" passes the check that a name was
    // given and fails later, when no recipients are found.
    const std::vector<Case> cases{
        {{{"content", "a"}}, "public", "public", ""},
        {{{"content", "a"}, {"visibility", "public"}, {"circleName", "family"}, {"recipientHex", "zz"}},
         "public", "public", ""},
        {{{"content", "a"}, {"visibility", "friends"}}, "friends", "encrypted", ""},
        {{{"content", "a"}, {"visibility", "circle"}, {"circleName", "family"}}, "circle", "encrypted", ""},
        {{{"content", "a"}, {"visibility", "direct"}, {"recipientHex", recipient}}, "direct", "encrypted", ""},
        {{{"content", ""}, {"visibility", "direct"}, {"recipientHex", recipient}}, "direct", "encrypted", ""},
        {{{"content", "a"}, {"visibility", "Friends"}}, "", "", "unknown visibility: Friends"},
        {{{"content", "a"}, {"visibility", "circles"}}, "", "", "unknown visibility: circles"},
        {{{"content", "a"}, {"visibility", ""}}, "", "", "unknown visibility: "},
        {{{"content", "a"}, {"visibility", "circle"}}, "", "", "circle_name required for circle visibility"},
        {{{"content", "a"}, {"visibility", "direct"}}, "", "", "recipient_hex required for direct visibility"},
        {{{"content", "a"}, {"visibility", "direct"}, {"recipientHex", hex62()}}, "", "", "expected 32 bytes, got 31"},
        {{{"content", "a"}, {"visibility", "direct"}, {"recipientHex", "abc"}}, "", "", "Odd number of digits"},
        {{{"content", "a"}, {"visibility", "circle"}, {"circleName", "nobody"}}, "", "",
         "no recipients resolved for this visibility"},
        {{{"content", "a"}, {"postingIdHex", hex(random_id())}}, "", "", "unknown posting identity"},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, because a successful case adds posts through both commands and
        // a count from the start of the test would no longer match.
        const auto before = post_count(f);
        for (const char* command : {"create_post", "create_post_with_files"}) {
            Json args = c.args;
            // With an empty file list both commands must give the same answer, so one table serves
            // for the two.
            if (std::string(command) == "create_post_with_files") args["files"] = Json::array();
            const Answer answer = f.call(command, args);
            if (c.intent.empty()) {
                ASSERT_FALSE(answer.ok) << args.dump();
                EXPECT_EQ(answer.error_text(), c.error) << args.dump();
                EXPECT_EQ(post_count(f), before) << args.dump();
                continue;
            }
            ASSERT_TRUE(answer.ok) << args.dump() << ": " << answer.error_text();
            EXPECT_EQ(answer.value["intentKind"], c.intent) << args.dump();
            EXPECT_EQ(answer.value["visibility"], c.visibility) << args.dump();
            EXPECT_EQ(answer.value["isMe"], true);
            EXPECT_EQ(answer.value["author"], hex(f.node()->default_posting_id));
            // A public post has nothing to open, so the field is null. An encrypted one must carry
            // the text back, and the row with empty content expects an empty string there, not
            // null.
            if (c.visibility == "public") EXPECT_EQ(answer.value["decryptedContent"], nullptr);
            else EXPECT_EQ(answer.value["decryptedContent"], c.args["content"]) << args.dump();
        }
    }
    // create_post_as: the persona first, then the word.
    EXPECT_EQ(f.error("create_post_as", {{"postingIdHex", "xyz"}, {"content", "a"}, {"visibility", "circle"}}),
              "Odd number of digits");
    // The same arguments as above give the other error here: create_post looks at the visibility
    // and its circle name before it reads the posting id.
    EXPECT_EQ(f.error("create_post", {{"postingIdHex", "xyz"}, {"content", "a"}, {"visibility", "circle"}}),
              "circle_name required for circle visibility");
    // Only the reading of the id comes ahead of the word. This id is well formed but belongs to no
    // persona, and the word's error still wins, so whether the persona exists is not settled by
    // then.
    EXPECT_EQ(f.error("create_post_as", {{"postingIdHex", hex(random_id())}, {"content", "a"}, {"visibility", "Friends"}}),
              "unknown visibility: Friends");
}

TEST(CreatePost, FilesAreStrictBase64AndAllDecodedBeforeTheNodeChecksThem) {
    CommandFixture f;
    // Entries of `extra` are written last and replace a default of the same name. The whole answer
    // is returned, so that callers can examine failures as well as successes.
    auto files_call = [&](Json files, Json extra = Json::object()) {
        Json args{{"content", "with files"}, {"files", std::move(files)}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return f.call("create_post_with_files", args);
    };
    const auto before = post_count(f);
    // In order: padding missing; unused low bits not zero (R is 17, binary 010001, and its last
    // four bits must be 0 before "=="); a trailing newline; a space inside; data after padding. A
    // lenient decoder would take some of these as the single byte of "QQ==".
    for (const char* bad : {"QQ", "QR==", "QQ==\n", "Q Q==", "QQ=A"}) {
        // The valid file comes first, so the refusal has to come from the second one and must
        // cover the whole call.
        const Answer a = files_call(Json::array({Json::array({"QUJD", "text/plain"}), Json::array({bad, "image/png"})}));
        ASSERT_FALSE(a.ok) << bad;
        EXPECT_TRUE(a.error_text().starts_with("invalid base64: ")) << a.error_text();
        // The message must go on after the prefix with some detail, whose wording is left open
        // here.
        EXPECT_GT(a.error_text().size(), std::string("invalid base64: ").size());
    }
    // The word is checked before the files, the files before the persona.
    EXPECT_EQ(files_call(Json::array({Json::array({"QQ", "x"})}), {{"visibility", "circle"}}).error_text(),
              "circle_name required for circle visibility");
    EXPECT_TRUE(files_call(Json::array({Json::array({"QQ", "x"})}), {{"postingIdHex", "xyz"}})
                    .error_text()
                    .starts_with("invalid base64: "));
    // Now that the file decodes, the persona id is reached. "xyz" has three characters, and the
    // odd length is reported ahead of the letters that are not hex digits.
    EXPECT_EQ(files_call(Json::array({Json::array({"QQ==", "x"})}), {{"postingIdHex", "xyz"}}).error_text(),
              "Odd number of digits");
    // Five valid files: decoded, then refused by the node; the last one is
    // checked for Base64 too, so a fault there wins.
    Json five = Json::array();
    for (int i = 0; i < 5; ++i) five.push_back(Json::array({"QQ==", "text/plain"}));
    EXPECT_EQ(files_call(five).error_text(), "max 4 attachments per post");
    // Index 4 is the fifth file and [0] its data. The Base64 error replaces the one about the
    // number of attachments, so counting must stay behind the decoding of the complete list.
    five[4][0] = "QQ";
    EXPECT_TRUE(files_call(five).error_text().starts_with("invalid base64: "));
    // One check for all the refusals above, since none of them may have stored a post.
    EXPECT_EQ(post_count(f), before);

    // 10 * 1024 * 1024 is 10,485,760. The limit is inclusive and applies to the decoded bytes: the
    // Base64 text of `limit` is 13,981,016 characters long and is still accepted.
    const std::vector<std::uint8_t> limit(10'485'760, 7);
    const std::vector<std::uint8_t> over(10'485'761, 7);
    EXPECT_EQ(files_call(Json::array({Json::array({util::base64_encode(over), "application/octet-stream"})})).error_text(),
              "attachment exceeds 10MB limit");
    EXPECT_EQ(post_count(f), before);
    // A one-byte file goes ahead of the one at the limit, so the sizes in the answer also show
    // that attachments keep the order they were given in.
    const Answer ok = files_call(Json::array({Json::array({"QQ==", "text/plain"}),
                                             Json::array({util::base64_encode(limit), "application/octet-stream"})}));
    ASSERT_TRUE(ok.ok) << ok.error_text();
    ASSERT_EQ(ok.value["attachments"].size(), 2u);
    EXPECT_EQ(ok.value["attachments"][0]["mimeType"], "text/plain");
    EXPECT_EQ(ok.value["attachments"][0]["sizeBytes"], 1);
    EXPECT_EQ(ok.value["attachments"][1]["sizeBytes"], 10'485'760);
    EXPECT_EQ(post_count(f), before + 1);
}

TEST(CreatePost, APersonaPostsAsItselfAndItsEncryptedPostsOpenForTheAnswer) {
    CommandFixture f;
    const auto persona = f.run(node::create_posting_identity(*f.node(), "Work"));
    const Author other = make_author();
    for (const char* command : {"create_post", "create_post_as"}) {
        const Json r = f.ok(command, {{"content", "as work"},
                                      {"postingIdHex", hex(persona.node_id)},
                                      {"visibility", "direct"},
                                      {"recipientHex", hex(other.id)}});
        EXPECT_EQ(r["author"], hex(persona.node_id));
        EXPECT_EQ(r["asPersona"], "Work");
        EXPECT_EQ(r["visibility"], "encrypted");
        // The post is sealed for another author, yet the answer has to show the persona its own
        // text.
        EXPECT_EQ(r["decryptedContent"], "as work");
        EXPECT_EQ(r["recipients"][0], hex(other.id));
    }
    // Uppercase ids are read like lowercase ones.
    std::string upper = hex(persona.node_id);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(f.ok("create_post_as", {{"postingIdHex", upper}, {"content", "x"}})["author"], hex(persona.node_id));
}

}  // namespace
}  // namespace nimbrel::desktop::testing::posts
