// Post ids: the BLAKE3 of the post's compact JSON, checked against b3sum run on
// the exact bytes, and what does and does not change an id.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/util/hex.hpp"

using nimbrel::content::compute_post_id;
using nimbrel::content::verify_post_id;
using nimbrel::types::Attachment;
using nimbrel::types::Post;

namespace {

// Checks post ids against an outside hasher. b3sum_of writes bytes to a temporary file, runs the
// b3sum command on it and returns the printed hex without its newline. The tests start from the
// post that sample builds, compare compute_post_id with that hex, then alter a post or an id and
// ask verify_post_id about it. The b3sum command has to be installed: without it the helper
// returns an empty string and the comparisons fail.
std::string b3sum_of(const std::string& bytes) {
    std::random_device rd;
    const auto path = std::filesystem::temp_directory_path() / ("nimbrel-post-" + std::to_string(rd()));
    // The unnamed stream dies at the end of this statement, which flushes and closes the file
    // before b3sum reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    std::string out;
    if (FILE* p = popen(("b3sum --no-names '" + path.string() + "'").c_str(), "r")) {
        char buf[128];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    std::filesystem::remove(path);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

Post sample() {
    Post p;
    p.author.fill(1);
    // The quotes and the newline need escapes in JSON, while the two UTF-8 bytes are expected to
    // pass through unchanged.
    p.content = "hello \"world\" \xc3\xa9\n";
    Attachment a;
    a.cid.fill(2);
    a.mime_type = "image/png";
    a.size_bytes = 1234;
    Attachment b = a;
    b.cid.fill(3);
    b.mime_type = "video/mp4";
    p.attachments = {a, b};
    p.timestamp_ms = 1'700'000'000'123;
    return p;
}

std::string ints(int v) {
    std::string s = "[";
    for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(v);
    return s + "]";
}

}  // namespace

TEST(PostId, IsBlake3OfTheCompactJson) {
    const Post p = sample();
    const std::string json = nimbrel::json::write(p);
    // An ASSERT, so the hashes are compared only once the hashed text is known to be right.
    ASSERT_EQ(json, "{\"author\":" + ints(1) + ",\"content\":\"hello \\\"world\\\" \xc3\xa9\\n\",\"attachments\":[" +
                        "{\"cid\":" + ints(2) + ",\"mime_type\":\"image/png\",\"size_bytes\":1234}," +
                        "{\"cid\":" + ints(3) + ",\"mime_type\":\"video/mp4\",\"size_bytes\":1234}]," +
                        "\"timestamp_ms\":1700000000123}");
    EXPECT_EQ(nimbrel::util::hex_encode(compute_post_id(p)), b3sum_of(json));

    Post empty;
    EXPECT_EQ(nimbrel::util::hex_encode(compute_post_id(empty)), b3sum_of(nimbrel::json::write(empty)));
}

TEST(PostId, WhatChangesTheId) {
    const Post p = sample();
    EXPECT_EQ(compute_post_id(p), compute_post_id(p));
    EXPECT_TRUE(verify_post_id(compute_post_id(p), p));

    Post swapped = p;
    std::swap(swapped.attachments[0], swapped.attachments[1]);
    EXPECT_NE(compute_post_id(swapped), compute_post_id(p));

    Post later = p;
    later.timestamp_ms += 1;
    EXPECT_FALSE(verify_post_id(compute_post_id(p), later));

    auto id = compute_post_id(p);
    // One flipped bit in the last of the 32 bytes must be enough to fail.
    id[31] ^= 1;
    EXPECT_FALSE(verify_post_id(id, p));
}

TEST(PostId, ReadBackRecordGivesTheSameId) {
    const Post p = sample();
    const Post read = nimbrel::json::read<Post>(nimbrel::json::write(p));
    EXPECT_TRUE(verify_post_id(compute_post_id(p), read));
    // A large post followed by a small one: the reused buffer holds no leftovers.
    Post big = p;
    // 3u << 20 is 3145728 bytes, far longer than the sample's JSON.
    big.content.assign(3u << 20, 'x');
    compute_post_id(big);
    EXPECT_EQ(nimbrel::util::hex_encode(compute_post_id(p)), b3sum_of(nimbrel::json::write(p)));
}
