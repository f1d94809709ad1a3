// The BLAKE3 library built from the packaged C sources agrees with b3sum.
#include <gtest/gtest.h>

#include <blake3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nimbrel/util/hex.hpp"

namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

std::string hash_hex(const std::vector<std::uint8_t>& data) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    return nimbrel::util::hex_encode(out);
}

std::string b3sum_of(const std::vector<std::uint8_t>& data) {
    auto path = std::filesystem::temp_directory_path() / ("nimbrel-b3-" + std::to_string(data.size()));
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::string cmd = "b3sum --no-names '" + path.string() + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[128];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    std::filesystem::remove(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

TEST(Blake3, MatchesRecordedVectors) {
    struct Case { std::size_t size; const char* digest; };
    const Case cases[] = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        {1024 * 1024 + 1, "2f053cd7472cf0cd2f9adaf45c1180255b91b9a865404a63671a0ee5f792ed33"},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_hex(pattern(c.size)), c.digest) << c.size;
    EXPECT_EQ(hash_hex({0x61}), "17762fddd969a453925d65717ac3eea21320b66b54342fde15128d6caf21215f");
}

TEST(Blake3, MatchesB3sumAcrossChunkAndSimdBoundaries) {
    for (std::size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 4097, 16 * 1024 + 3, 1024 * 1024 + 1}) {
        auto data = pattern(n);
        EXPECT_EQ(hash_hex(data), b3sum_of(data)) << n;
    }
}

TEST(Blake3, IncrementalUpdatesEqualOneShot) {
    auto data = pattern(100000);
    blake3_hasher h;
    blake3_hasher_init(&h);
    for (std::size_t off = 0; off < data.size(); off += 777) {
        blake3_hasher_update(&h, data.data() + off, std::min<std::size_t>(777, data.size() - off));
    }
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    EXPECT_EQ(nimbrel::util::hex_encode(out), hash_hex(data));
}
