// The resume watch on a private system bus (a dbus-daemon of the test's own,
// named by DBUS_SYSTEM_BUS_ADDRESS) wired to the application's answer as the
// application wires it: the login manager's PrepareForSleep(false) before
// the node handle exists reaches the callback and starts nothing; after the
// start it runs the wake check over the node's mesh link, whose two activity
// entries appear. PrepareForSleep(true) and the same signal from a sender
// that does not own the login manager's name report nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

#include "../app/app_fixture.hpp"
#include "app/wake.hpp"
#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/node.hpp"
#include "shell/resume_watch.hpp"

namespace nimbrel::desktop::app::test {
namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";

// The program's path on PATH; empty when it is not there.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

// A message bus of the test's own on a socket in `folder`; the daemon ends
// with the object or with the test process.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& folder) {
        const fs::path config = folder / "bus.conf";
        write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <listen>unix:path=" +
                               (folder / "bus").string() +
                               "</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                               "    <allow eavesdrop=\"true\"/>\n"
                               "    <allow own=\"*\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n");
        if (pipe2(out_, O_CLOEXEC) != 0) return;
        const std::string program = find_program("dbus-daemon");
        if (program.empty()) return;
        const std::string config_arg = "--config-file=" + config.string();
        std::vector<std::string> args = {program, config_arg, "--nofork", "--print-address=1"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The daemon ends with the test process, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            dup2(out_[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out_[1]);
        out_[1] = -1;
        if (pid_ <= 0) return;
        // The daemon prints its address once it listens.
        std::string line;
        char c = 0;
        while (read(out_[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        address_ = line;
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_[0] >= 0) close(out_[0]);
    }
    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    int out_[2] = {-1, -1};
    std::string address_;
};

// A client of the bus, owning the login manager's name when asked to.
class BusClient {
public:
    BusClient(const std::string& address, bool own_login1) {
        GError* error = nullptr;
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!conn_) {
            ADD_FAILURE() << "bus client: " << error->message;
            g_error_free(error);
            return;
        }
        if (own_login1) {
            // 4: do not queue; the answer 1: now the primary owner.
            GVariant* reply = g_dbus_connection_call_sync(
                conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", kLogin1, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                &error);
            if (!reply) {
                ADD_FAILURE() << "RequestName: " << error->message;
                g_error_free(error);
                return;
            }
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
            EXPECT_EQ(result, 1u);
        }
    }
    ~BusClient() {
        if (conn_) g_object_unref(conn_);
    }

    // Sends PrepareForSleep(going_to_sleep) as the login manager does, then
    // a round trip to the bus, so that the bus has routed the signal before
    // anything this test sends next.
    void prepare_for_sleep(bool going_to_sleep) {
        ASSERT_NE(conn_, nullptr);
        GError* error = nullptr;
        ASSERT_TRUE(g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/login1",
                                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                                  g_variant_new("(b)", going_to_sleep ? TRUE : FALSE), &error))
            << error->message;
        GVariant* reply =
            g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                        &error);
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
    }

private:
    GDBusConnection* conn_ = nullptr;
};

// The private bus as the process's system bus, set up once for the
// process: GLib keeps one system bus connection per process, which must
// not outlive its daemon. Set before the first look at the system bus.
const std::string& system_bus_address() {
    static const std::string address = [] {
        static TempFolder folder;
        static PrivateBus bus(folder.path());
        if (bus.address().empty() || setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1) != 0) {
            return std::string();
        }
        // Held for the process, and not ending it when the bus goes first.
        GError* error = nullptr;
        GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!system) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return std::string();
        }
        g_dbus_connection_set_exit_on_close(system, FALSE);
        return bus.address();
    }();
    return address;
}

class ResumeBusTest : public AppTest {
protected:
    // Runs the main context (where the watch's callbacks run) until `done`
    // holds, up to 10 s.
    template <class Pred>
    bool pump_until(Pred done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Runs the main context for `span` with nothing awaited.
    void pump_for(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static std::vector<std::string> wake_entries(const node::Node& n) {
        std::vector<std::string> out;
        for (const auto& e : n.activity_log->entries()) {
            if (e.message.rfind("Wake health check", 0) != 0) continue;
            EXPECT_EQ(e.level, activity::ActivityLevel::Info);
            EXPECT_EQ(e.category, activity::ActivityCategory::Connection);
            EXPECT_FALSE(e.peer.has_value());
            out.push_back(e.message);
        }
        return out;
    }
};

TEST_F(ResumeBusTest, AResumeSignalBeforeTheNodeHandleStartsNothingAndAfterItRunsTheWakeCheck) {
    const std::string& address = system_bus_address();
    ASSERT_FALSE(address.empty()) << "no private bus: dbus-daemon missing (scripts/install-deps installs it)?";
    BusClient login1(address, true);
    BusClient impostor(address, false);

    // As the application wires it: the count, then the answer.
    int reported = 0;
    std::vector<bool> answered;
    shell::ResumeWatch watch([&] {
        ++reported;
        answered.push_back(on_resume(dispatcher));
    });
    watch.start();

    // The watch subscribes once it has the bus; until then a signal is
    // missed, so the first one is sent again until it arrives.
    ASSERT_TRUE(pump_until([&] {
        if (reported > 0) return true;
        login1.prepare_for_sleep(false);
        pump_for(std::chrono::milliseconds(20));
        return reported > 0;
    }));
    // Before the node handle exists: reported, nothing started, no crash.
    for (bool a : answered) EXPECT_FALSE(a);
    EXPECT_EQ(dispatcher.managed().get<NodeHandle>(), nullptr);

    // The started node with one mesh link to a peer on loopback.
    auto node = start();
    TestConfig config;
    config.bind = free_loopback_address();
    auto peer = run(node::Node::open_with_bind(run_time.executor(), temp.path() / "peer", config.bind, false,
                                               test_node_options(config)));
    peer->start_accept_loop();
    transport::EndpointAddr at;
    at.node_id = peer->node_id;
    at.direct_addresses.insert(config.bind);
    run([](std::shared_ptr<node::Node> n, transport::EndpointAddr at) -> asio::awaitable<int> {
        const network::Outbound out = network::outbound_of(*n->network);
        auto connecting = network::connect_to_peer(out, at.node_id, at);
        co_await std::move(connecting);
        co_return 0;
    }(node, at));
    EXPECT_TRUE(wake_entries(*node).empty());

    // Going to sleep, and a resume from a sender that is not the login
    // manager, report nothing; the login manager's resume reports once.
    // Each is routed before the next is sent, so the last one's report
    // comes after whatever the first two would have caused.
    const int before = reported;
    login1.prepare_for_sleep(true);
    impostor.prepare_for_sleep(false);
    login1.prepare_for_sleep(false);
    ASSERT_TRUE(pump_until([&] { return reported > before; }));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reported, before + 1);
    ASSERT_FALSE(answered.empty());
    EXPECT_TRUE(answered.back());

    EXPECT_TRUE(eventually([&] { return wake_entries(*node).size() >= 2; }));
    EXPECT_EQ(wake_entries(*node), (std::vector<std::string>{"Wake health check: probing 1 connections",
                                                              "Wake health check: 0 dead, 1 alive"}));
    EXPECT_TRUE(run(node->network->conn_handle.is_connected(peer->node_id)));
    run(peer->close());
}

}  // namespace
}  // namespace nimbrel::desktop::app::test
