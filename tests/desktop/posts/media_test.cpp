// Attachments for the page: resolution of a blob with and without its post
// (decryption applies only with the post; nothing local ends in "blob not
// found"), the id parsers of the media commands, the blob path that never
// serves an encrypted post's file, saving into the download folder (file
// name cleaning, replacing, mode 0644, no write through a link) and which
// saved files are handed to the default application.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "commands/posts/downloads.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/util/base64.hpp"
#include "post_fixture.hpp"

namespace nimbrel::desktop::testing::posts {
namespace {

namespace fs = std::filesystem;
using commands::posts::sanitize_download_filename;

// Runs the media commands through the command fixture and compares both their JSON answers and the
// files they leave behind. MediaFixture points saving at a folder of its own and replaces the
// opener with one that only records paths. Attachments of our own come from
// create_post_with_files, so they pass through the real encryption, while the foreign post is
// sealed by hand and written straight to the blob store and the database. Since get_blob answers
// in base64, b64 builds the uploads as well as the expected answers.
std::string b64(std::string_view text) {
    return util::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A file that can't be opened reads as empty text, so a match with non-empty text also proves that
// the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Saves go to a folder of the test's own, and opening is recorded.
struct MediaFixture {
    CommandFixture f;
    // Declared after `f`, because the initializer asks the fixture for its directory. Nothing here
    // creates the folder: the first successful save has to.
    fs::path downloads = f.dir() / "dl" / "Downloads";
    std::mutex mutex;
    std::vector<fs::path> opened;

    // Both hooks are free functions rather than members of the fixture, so they stay in force
    // until they are reset. The opener captures `this`, which ties it to the life and address of
    // this object.
    MediaFixture() {
        commands::posts::set_download_dir_for_tests(downloads);
        commands::posts::set_file_opener_for_tests([this](const fs::path& p) {
            std::lock_guard lock(mutex);
            opened.push_back(p);
        });
    }
    // The destructor body runs before the members are destroyed, so the opener that refers to
    // `mutex` and `opened` is gone before they are.
    ~MediaFixture() {
        commands::posts::set_download_dir_for_tests(std::nullopt);
        commands::posts::set_file_opener_for_tests({});
    }

    // A post of ours with one attachment; returns (post id, cid).
    std::pair<std::string, std::string> post_with(const std::string& bytes, Json extra = Json::object()) {
        // The inner Json::array calls matter: a bare braced pair whose first element is a string
        // could be read as an object entry instead of a [data, type] pair. The declared type is
        // image/png whatever the bytes are.
        Json args{{"content", "file"}, {"files", Json::array({Json::array({b64(bytes), "image/png"})})}};
        // Extra arguments are written last, so they replace a default of the same name. Passing
        // visibility and recipientHex turns the post into an encrypted one.
        for (auto& [k, v] : extra.items()) args[k] = v;
        const Json r = f.ok("create_post_with_files", args);
        return {r["id"], r["attachments"][0]["cid"]};
    }
};

// A stranger's post encrypted for someone else, its attachment on disk here.
std::pair<std::string, std::string> foreign_encrypted_with_blob(CommandFixture& f) {
    const Author author = make_author();
    const Author other = make_author();
    // One content key seals both the attachment and the post text, so whoever can unwrap the
    // post's key can read the blob.
    const crypto::Cek cek = crypto::random_cek();
    const std::string secret = "not for this node";
    const auto blob = crypto::encrypt_bytes_with_cek(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                                               secret.size()),
                                                     cek);
    // The id is computed over the ciphertext, which is also what the store keeps under it.
    const types::BlobId cid = blob::compute_blob_id(blob);
    f.node()->blob_store->store(cid, blob);
    // The key is wrapped for `other`, a freshly made author who is no persona of this node. The
    // bytes are on disk, yet nothing here can decrypt them.
    auto enc = crypto::encrypt_post_with_cek("text", cek, author.seed, author.id, std::vector<NodeId>{other.id});
    const auto s = store_post(f, author.id, 500, enc.content, PostVisibility{PostVisibility::Encrypted{enc.recipients}},
                              intent_of(VisibilityIntent::Direct{{other.id}}),
                              {types::Attachment{cid, "image/png", blob.size()}});
    return {hex(s.id), hex(cid)};
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(Media, BlobsResolveWithAndWithoutTheirPost) {
    MediaFixture m;
    auto& f = m.f;
    const auto [public_post, public_cid] = m.post_with("public bytes");
    const std::string stranger = hex(make_author().id);
    // Sealed for a stranger, but we are the author and so can still read it. The same blob then
    // gives the plain bytes with its post id and the ciphertext without it.
    const auto [enc_post, enc_cid] = m.post_with("secret bytes", {{"visibility", "direct"}, {"recipientHex", stranger}});
    const auto [foreign_post, foreign_cid] = foreign_encrypted_with_blob(f);

    EXPECT_EQ(f.ok("get_blob", {{"cidHex", public_cid}}), b64("public bytes"));
    // Upper-case ids name the same blob and post as the lower-case ones the commands return.
    EXPECT_EQ(f.ok("get_blob", {{"cidHex", upper(public_cid)}, {"postIdHex", upper(public_post)}}), b64("public bytes"));
    EXPECT_EQ(f.ok("get_blob", {{"cidHex", enc_cid}, {"postIdHex", enc_post}}), b64("secret bytes"));
    // Without the post the stored (encrypted) bytes come back.
    const auto stored = f.node()->blob_store->get(*types::id_from_hex(enc_cid));
    ASSERT_TRUE(stored);
    EXPECT_EQ(f.ok("get_blob", {{"cidHex", enc_cid}}), util::base64_encode(*stored));
    EXPECT_NE(f.ok("get_blob", {{"cidHex", enc_cid}}), b64("secret bytes"));

    struct Case {
        Json args;
        std::string error;
    };
    // Hex is checked before the byte count, and the parity of the length before the characters: 63
    // digits or a lone "x" fail as odd, "q" plus 63 digits is even and fails on the character, and
    // 62 digits decode to 31 bytes and fail on the size. The first row has its blob on disk and
    // still answers "blob not found", since the post can't be decrypted here.
    const std::vector<Case> cases{
        {{{"cidHex", foreign_cid}, {"postIdHex", foreign_post}}, "blob not found"},
        {{{"cidHex", hex(random_id())}}, "blob not found"},
        {{{"cidHex", hex(random_id())}, {"postIdHex", hex(random_id())}}, "blob not found"},
        {{{"cidHex", public_cid}, {"postIdHex", std::string(62, 'a')}}, "bad post_id"},
        {{{"cidHex", public_cid}, {"postIdHex", ""}}, "bad post_id"},
        {{{"cidHex", public_cid}, {"postIdHex", std::string(63, 'a')}}, "Odd number of digits"},
        {{{"cidHex", public_cid}, {"postIdHex", "q" + std::string(63, 'a')}}, "Invalid character 'q' at position 0"},
        {{{"cidHex", std::string(63, 'a')}}, "Odd number of digits"},
        {{{"cidHex", std::string(62, 'a')}}, "CID must be 32 bytes"},
        {{{"cidHex", "x"}}, "Odd number of digits"},
    };
    // The three commands must fail alike, so each row runs through all of them; only the two
    // saving commands are given a file name.
    for (const auto& c : cases) {
        for (const char* command : {"get_blob", "save_blob", "save_and_open_blob"}) {
            Json args = c.args;
            if (std::string(command) != "get_blob") args["filename"] = "x.png";
            EXPECT_EQ(f.error(command, args), c.error) << command << " " << args.dump();
        }
    }
    // Nothing was saved by the failures: not even the folder exists.
    EXPECT_FALSE(fs::exists(m.downloads));

    // An empty attachment is the empty text.
    const auto [empty_post, empty_cid] = m.post_with("");
    EXPECT_EQ(f.ok("get_blob", {{"cidHex", empty_cid}, {"postIdHex", empty_post}}), "");
}

TEST(Media, TheBlobPathIsNeverAnEncryptedPostsFileAndNeverFetches) {
    MediaFixture m;
    auto& f = m.f;
    const auto [public_post, public_cid] = m.post_with("public bytes");
    const auto [enc_post, enc_cid] =
        m.post_with("secret", {{"visibility", "direct"}, {"recipientHex", hex(make_author().id)}});
    // Dereferences the store's answer without a check, so use it only for blobs that this node
    // holds.
    const auto path_of = [&](const std::string& cid) {
        return f.node()->blob_store->file_path(*types::id_from_hex(cid))->string();
    };
    EXPECT_EQ(f.ok("get_blob_path", {{"cidHex", public_cid}, {"postIdHex", public_post}}), path_of(public_cid));
    EXPECT_EQ(f.ok("get_blob_path", {{"cidHex", public_cid}}), path_of(public_cid));
    // The file is on disk, but it holds ciphertext that the page could not show, so the answer is
    // null rather than a path.
    EXPECT_EQ(f.ok("get_blob_path", {{"cidHex", enc_cid}, {"postIdHex", enc_post}}), nullptr);
    EXPECT_EQ(f.ok("get_blob_path", {{"cidHex", enc_cid}, {"postIdHex", upper(enc_post)}}), nullptr);
    // Unlike in get_blob, a post id that is absent, malformed, too short or unknown is no error
    // here: the command answers as if no post had been named. The null above therefore depends on
    // the caller passing the encrypted post's own id.
    for (const Json& skipped : {Json(nullptr), Json("zz"), Json(std::string(62, 'a')), Json(hex(random_id()))}) {
        Json args{{"cidHex", enc_cid}};
        if (!skipped.is_null()) args["postIdHex"] = skipped;
        EXPECT_EQ(f.ok("get_blob_path", args), path_of(enc_cid)) << args.dump();
    }
    // A blob this node does not hold: null, and nothing was fetched.
    const auto missing = hex(random_id());
    EXPECT_EQ(f.ok("get_blob_path", {{"cidHex", missing}, {"postIdHex", public_post}}), nullptr);
    // The lookup must not have brought the blob in as a side effect.
    EXPECT_FALSE(f.node()->blob_store->has(*types::id_from_hex(missing)));
    EXPECT_EQ(f.error("get_blob_path", {{"cidHex", std::string(62, 'a')}}), "CID must be 32 bytes");
}

TEST(Media, SavingCleansTheNameReplacesTheFileAndNeverFollowsALink) {
    MediaFixture m;
    auto& f = m.f;
    const auto [post, cid] = m.post_with("first bytes");
    // Slash and backslash become underscores and the tab is dropped, which turns this name into
    // a_b_c.png inside the download folder.
    const Json saved = f.ok("save_blob", {{"cidHex", cid}, {"postIdHex", post}, {"filename", "a/b\\c\t.png"}});
    const fs::path target = m.downloads / "a_b_c.png";
    EXPECT_EQ(saved, target.string());
    EXPECT_EQ(read_file(target), "first bytes");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::chmod(target.c_str(), 0600);
    // The file now has mode 0600 and 11 bytes. The second save writes 6, so writing over it
    // without cutting it off would leave "secondbytes", and keeping the old mode would fail the
    // check for 0644.
    const auto [post2, cid2] = m.post_with("second");
    EXPECT_EQ(f.ok("save_blob", {{"cidHex", cid2}, {"postIdHex", post2}, {"filename", "a/b\\c\t.png"}}), saved);
    EXPECT_EQ(read_file(target), "second");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A name that cleans to nothing names the folder itself.
    EXPECT_EQ(f.error("save_blob", {{"cidHex", cid}, {"filename", "\n\t"}}), "Is a directory");
    // Cleaning leaves ".." as it is, so the target is the parent of the download folder, again a
    // directory.
    EXPECT_EQ(f.error("save_blob", {{"cidHex", cid}, {"filename", ".."}}), "Is a directory");

    // A link planted at the target is refused, and what it points at stays.
    const fs::path victim = f.dir() / "victim.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // save is tried.
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, m.downloads / "planted.png");
    // This is the system's text for ELOOP, the error of an open that refuses to follow a link in
    // the last path component.
    EXPECT_EQ(f.error("save_blob", {{"cidHex", cid}, {"filename", "planted.png"}}), "Too many levels of symbolic links");
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(m.opened.empty());
}

TEST(Media, FileNameCleaning) {
    // Separators and NUL become underscores, while other control characters vanish, among them DEL
    // and U+0085 (bytes c2 85). The no-break space c2 a0 shares its first byte with U+0085 and
    // must survive, so cleaning has to look at whole characters, not bytes. Some literals are
    // split so that a hex escape doesn't swallow the letters after it, and the NUL case passes its
    // length because a plain C string would end there.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a/b\\c", "a_b_c"},
        {"tab\there", "tabhere"},
        {"line\nbreak\r", "linebreak"},
        {std::string("nul\0x", 5), "nul_x"},
        {"photo: 1.jpg", "photo: 1.jpg"},
        {"\x7f" "del", "del"},
        {"c1\xc2\x85" "end", "c1end"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
        {"..", ".."},
        {"", ""},
        {"日本語 *?<>|\".txt", "日本語 *?<>|\".txt"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_download_filename(in), out) << in;
}

TEST(Media, OnlyFilesThatCannotRunAreOpenedAfterSaving) {
    MediaFixture m;
    auto& f = m.f;
    // The explicit length keeps the NUL bytes, at the first of which a plain C string would end.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
    const std::string desktop_entry = "[Desktop Entry]\nType=Application\nName=Party\nExec=true\n";
    const std::string script = "#!/bin/sh\necho hello\n";
    std::string elf("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0", 20);
    elf.resize(64, '\0');
    struct Case {
        std::string bytes;
        std::string name;
        bool opens;
    };
    // Content outweighs the name: a script stays closed even as notes.txt and a program even as
    // photo.png, whereas plain words and a real image open.
    const std::vector<Case> cases{
        {desktop_entry, "party-invite", false},
        {script, "holiday-notes", false},
        {elf, "cat-pictures", false},
        {script, "notes.txt", false},
        {elf, "photo.png", false},
        {"[Desktop Entry]\nType=Link\n", "party.txt", false},
        {"just some words\n", "notes.txt", true},
        {png, "photo.png", true},
    };
    for (const auto& c : cases) {
        // Each attachment is declared image/png, so a refused script also shows that the declared
        // type doesn't get a file opened.
        const auto [post, cid] = m.post_with(c.bytes);
        m.opened.clear();
        const Answer a = f.call("save_and_open_blob", {{"cidHex", cid}, {"postIdHex", post}, {"filename", c.name}});
        const fs::path target = m.downloads / c.name;
        // The file is written in full in both outcomes; a refusal concerns only the opening.
        EXPECT_EQ(read_file(target), c.bytes) << c.name;
        if (c.opens) {
            ASSERT_TRUE(a.ok) << c.name << ": " << a.error_text();
            EXPECT_EQ(a.value, target.string());
            ASSERT_EQ(m.opened.size(), 1u) << c.name;
            EXPECT_EQ(m.opened[0], target);
        } else {
            ASSERT_FALSE(a.ok) << c.name;
            // The command answers with an error although the save succeeded, so the message has to
            // carry the path that the result would have given.
            EXPECT_EQ(a.error_text(), "saved to " + target.string() + "; this file type is not opened automatically");
            EXPECT_TRUE(m.opened.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace nimbrel::desktop::testing::posts
