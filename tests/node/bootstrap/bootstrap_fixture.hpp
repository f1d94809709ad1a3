// Nodes for the bootstrap and anchor tests: an anchor is a node on loopback
// given the anchor role after opening; every node accepts. The installation
// folder with its two connect-string files, and readers of what a node
// stored and entered in its activity log.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/support/nodes_fixture.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/transport/keys.hpp"

namespace nimbrel::node::test {

class BootstrapNodesTest : public NodesTest {
protected:
    std::filesystem::path data_folder = root.path() / "nimbrel-data";

    void SetUp() override { std::filesystem::create_directories(data_folder); }

    // A node that accepts; `anchor`: with the anchor role.
    TestNode& add_peer(bool anchor = false, std::function<void(NodeOptions&)> tune = {}) {
        auto& n = add_node(std::move(tune));
        if (anchor) n->network->anchor_flag->store(true);
        n->start_accept_loop();
        return n;
    }

    void write_list(const char* file, const std::vector<std::string>& entries) {
        std::ofstream(data_folder / file) << nlohmann::json(entries).dump();
    }

    std::vector<std::string> activity(TestNode& n, activity::ActivityCategory category) {
        std::vector<std::string> out;
        for (const auto& e : n->activity_log->entries())
            if (e.category == category) out.push_back(e.message);
        return out;
    }
    std::size_t activity_count(TestNode& n, const std::string& message) {
        std::size_t count = 0;
        for (const auto& e : n->activity_log->entries()) count += e.message == message ? 1 : 0;
        return count;
    }

    std::vector<std::pair<NodeId, std::vector<types::SocketAddr>>> known_anchors(TestNode& n) {
        return in_db(n, [](storage::Storage& db) { return db.list_known_anchors(); });
    }
    std::int64_t anchor_successes(TestNode& n, const NodeId& id) {
        return in_db(n, [&](storage::Storage& db) -> std::int64_t {
            auto s = db.db().prepare("SELECT success_count FROM known_anchors WHERE node_id = ?1");
            s.bind(1, id);
            return s.step() ? s.int64(0) : 0;
        });
    }
    std::optional<types::PeerRecord> peer_row(TestNode& n, const NodeId& id) {
        return in_db(n, [&](storage::Storage& db) { return db.get_peer_record(id); });
    }
    bool linked(TestNode& from, TestNode& to) { return run(from->network->conn_handle.is_connected(to->node_id)); }
    bool has_session(TestNode& from, TestNode& to) { return run(from->network->conn_handle.has_session(to->node_id)); }
    std::size_t mesh_count(TestNode& n) { return run(n->network->conn_handle.connection_count()); }

    // A UDP socket on loopback that reads nothing: a dial to it runs out its time.
    struct MuteHost {
        asio::io_context io;
        asio::ip::udp::socket socket;
        NodeId id = transport::SecretKey::generate().public_key();
        explicit MuteHost(const std::string& ip) : socket(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0)) {}
        types::SocketAddr addr() const { return socket.local_endpoint(); }
        std::string connect_string() const {
            return types::id_to_hex(id) + "@" + addr().address().to_string() + ":" + std::to_string(addr().port());
        }
    };
};

}  // namespace nimbrel::node::test
