// The connection actor: the one task that serves ConnCommand messages, one at
// a time in queue order, on the manager it owns. It runs on a strand of its
// own. Work that waits on the network gets a time limit here, so a silent
// peer holds the queue up for that limit at most; the actor ends once every
// sender of its queue is gone.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/conn_command.hpp"
#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/runtime/channel.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/task_set.hpp"

namespace nimbrel::connection {

inline constexpr std::size_t kCommandQueueCapacity = 256;

// Limits on the work the actor awaits itself.
struct ActorLimits {
    // A step on the locked manager that may wait on a peer (registration,
    // disconnection, local resolution): no lock is held longer.
    std::chrono::milliseconds locked_step{10'000};
    // Address resolution through the reporters.
    std::chrono::milliseconds resolve{30'000};
    // Post fetch, pull and engagement fetch from one peer.
    std::chrono::milliseconds exchange{30'000};
    // The anchor self-probe's exchange.
    std::chrono::milliseconds anchor_probe{20'000};
    // A rebalance's dial plan, and a TCP punch, each as a whole.
    std::chrono::milliseconds rebalance{30'000};
    std::chrono::milliseconds tcp_punch{30'000};
};

class ConnectionActor {
public:
    // `services` may be null: commands that need it then go unanswered and
    // their requesters get their failure values.
    ConnectionActor(ManagerHandle manager, runtime::Receiver<ConnCommand> cmd_rx,
                    std::shared_ptr<ActorServices> services, std::shared_ptr<runtime::Clock> clock,
                    ActorLimits limits = {});

    // Starts run() as a detached task on a new strand of `executor`.
    static void spawn(const boost::asio::any_io_executor& executor, ManagerHandle manager,
                      runtime::Receiver<ConnCommand> cmd_rx, std::shared_ptr<ActorServices> services,
                      std::shared_ptr<runtime::Clock> clock, ActorLimits limits = {});

    // Serves commands until the queue is closed and drained.
    boost::asio::awaitable<void> run();
    // Serves one command; returns once its reply is sent (or its task
    // started: a peer exchange runs beside the commands that follow it).
    boost::asio::awaitable<void> handle(ConnCommand command);

    // What serving a command may use besides the command itself.
    struct Context {
        ManagerHandle manager;
        std::shared_ptr<ActorServices> services;
        std::shared_ptr<runtime::Clock> clock;
        ActorLimits limits;
    };

    ~ConnectionActor();
    ConnectionActor(const ConnectionActor&) = delete;
    ConnectionActor& operator=(const ConnectionActor&) = delete;

private:
    Context ctx_;
    runtime::Receiver<ConnCommand> cmd_rx_;
    // The peer exchanges in flight (post fetch, pull, engagement fetch,
    // address resolution, worm and content searches), made on the first one.
    std::unique_ptr<runtime::TaskSet> exchanges_;
};

}  // namespace nimbrel::connection
