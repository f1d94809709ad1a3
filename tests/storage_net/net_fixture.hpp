// A fresh identity database on disk for the network-state tests, with
// helpers to name ids and addresses and to poke rows directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/storage.hpp"
#include "storage/temp_db.hpp"

namespace nimbrel::storage::testing {

inline NodeId id(std::uint8_t n) {
    NodeId out{};
    out.fill(n);
    out[31] = static_cast<std::uint8_t>(n ^ 0x5a);
    return out;
}

inline SocketAddr addr(const char* text) {
    auto parsed = parse_socket_addr(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(SocketAddr{});
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override { storage_ = temp_.open(); }

    Storage& s() { return *storage_; }
    Db& db() { return storage_->db(); }
    void set_now(std::uint64_t now) { temp_.set_now(now); }
    std::uint64_t now() const { return temp_.now(); }

    // One integer or text cell by fixed SQL and one bound id.
    std::int64_t int_cell(const char* sql, const NodeId& key) {
        auto st = db().prepare(sql);
        st.bind(1, key);
        EXPECT_TRUE(st.step()) << sql;
        return st.int64(0);
    }
    std::optional<std::string> text_cell(const char* sql, const NodeId& key) {
        auto st = db().prepare(sql);
        st.bind(1, key);
        EXPECT_TRUE(st.step()) << sql;
        return st.opt_text(0);
    }
    std::int64_t count(const char* sql) {
        auto st = db().prepare(sql);
        st.step();
        return st.int64(0);
    }
    // The query plan's detail lines joined, for index checks.
    std::string plan(const std::string& sql) {
        auto st = db().prepare("EXPLAIN QUERY PLAN " + sql);
        std::string out;
        while (st.step()) out += st.text(3) + "\n";
        return out;
    }

    TempDb temp_;
    std::unique_ptr<Storage> storage_;
};

}  // namespace nimbrel::storage::testing
