// TaskSet: the tasks of one owner (a node, a search, a connection), so they
// can be ended together. Each task runs on its own strand, which lets stop()
// deliver cancellation safely on a multi-threaded io_context. After stop()
// the set spawns nothing more; join() waits until every task has unwound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/wait.hpp"

namespace nimbrel::runtime {

namespace detail {
struct TaskEntry;
struct TaskSetState : std::enable_shared_from_this<TaskSetState> {
    std::mutex mutex;
    boost::asio::any_io_executor executor;
    std::string name;
    bool stopped = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<TaskEntry>> running;
    WaitList<char> joiners;

    void finished(std::uint64_t id, std::exception_ptr error);
    void cancel_wait(std::uint64_t id);
};
}  // namespace detail

class TaskSet {
public:
    // `name` tags the log line written when a task ends with an error.
    explicit TaskSet(boost::asio::any_io_executor executor, std::string name = "tasks");
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    // Destroying the set stops it (without waiting).
    ~TaskSet();

    // Starts `task` on its own strand of the set's executor. Returns false
    // (and drops the task unstarted) once the set is stopped. A task that
    // ends with an error other than cancellation is logged at warn. The task
    // never runs inside spawn(), so it may use its own set (spawn, running)
    // before its first co_await.
    bool spawn(boost::asio::awaitable<void> task);

    // Cancels every running task (each sees operation_aborted at its current
    // or next co_await) and refuses new ones. Thread-safe, idempotent.
    void stop();

    // Waits until no task of the set is running (stopped or not).
    boost::asio::awaitable<void> join();

    bool stopped() const;
    std::size_t running() const;

private:
    std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace nimbrel::runtime
