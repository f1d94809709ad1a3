// Archives for the import tests: exported from a source identity with posts
// of each audience and their blobs, or built member by member with libzip for
// the malformed cases, and the checks every import's result must pass.
#pragma once

#include "export/archive_fixture.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/export/export_data.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/intent.hpp"

namespace nimbrel::archive_test {

// A zip of the members given, each stored or deflated, written by libzip.
inline void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members,
                      bool stored = false) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, bytes] : members) {
        zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        const auto i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(i, 0);
        zip_set_file_compression(za, i, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    ASSERT_EQ(zip_close(za), 0);
}

inline std::string manifest_text(const std::string& node_hex, exports::ExportScope scope = exports::ExportScope::Everything) {
    return exports::write_manifest({1, scope, node_hex, 5, 0, 1, 0, 0});
}

inline std::string message_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// A source identity whose archive holds three public posts (two with a blob,
// one blob shared), one post encrypted to itself and a friend with an
// encrypted blob, and one encrypted to the friend only.
struct SourceArchive {
    explicit SourceArchive(const fs::path& root) : src(root / "source") {}

    fs::path make(exports::ExportScope scope = exports::ExportScope::Everything, exports::ExportLimits limits = {}) {
        pub_blob = src.add_blob(random_bytes(5000, 101));
        pub_blob2 = src.add_blob(random_bytes(700, 102));
        src.add_post(src.node_id, "public one", {{pub_blob, "image/png", 5000}}, 1000);
        src.add_post(src.node_id, "public two", {{pub_blob, "image/png", 5000}, {pub_blob2, "text/plain", 700}},
                     1001);
        src.add_post(src.node_id, "public three", {}, 1002);

        const auto cek = crypto::random_cek();
        clear_blob = random_bytes(900, 103);
        const auto sealed = crypto::encrypt_bytes_with_cek(clear_blob, cek);
        enc_blob = src.add_blob(sealed);
        const std::vector<NodeId> to{friend_id};
        auto enc = crypto::encrypt_post_with_cek("secret text", cek, src.seed, src.node_id, to);
        src.add_post(src.node_id, enc.content, {{enc_blob, "image/jpeg", sealed.size()}}, 1003,
                     types::PostVisibility{types::PostVisibility::Encrypted{enc.recipients}},
                     types::VisibilityIntent{types::VisibilityIntent::Friends{}});
        // Wrapped for the friend alone: the source's own key cannot read it.
        auto others = crypto::encrypt_post("not for the key", src.seed, src.node_id, to);
        std::vector<types::WrappedKey> only_friend;
        for (const auto& w : others.recipients)
            if (w.recipient == friend_id) only_friend.push_back(w);
        src.add_post(src.node_id, others.content, {}, 1004,
                     types::PostVisibility{types::PostVisibility::Encrypted{only_friend}});

        auto r = run(exports::export_data({src.db, src.blobs, src.dir, src.node_id}, scope, src.dir / "out",
                                          src.pool, limits));
        files = r.files;
        return r.files[0];
    }

    Identity src;
    NodeId friend_id = crypto::public_key_from_seed(random_seed());
    BlobId pub_blob{}, pub_blob2{}, enc_blob{};
    crypto::Bytes clear_blob;
    std::vector<fs::path> files;
};

// Every blob row names a file whose bytes hash to its id, and the database
// passes its integrity check.
inline void expect_consistent(Identity& id) {
    id.with_db([&](storage::Storage& s) {
        EXPECT_EQ(s.db().sqlite().execAndGet("PRAGMA integrity_check").getString(), "ok");
        for (const auto& c : s.get_eviction_candidates(~0ull)) {
            auto bytes = id.blobs->get(c.cid);
            EXPECT_TRUE(bytes.has_value()) << types::id_to_hex(c.cid);
            if (bytes) EXPECT_EQ(crypto::blake3_hash(*bytes), c.cid);
        }
        return 0;
    });
}

}  // namespace nimbrel::archive_test
