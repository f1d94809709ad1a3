// TaskSet: spawning on per-task strands, stopping by cancellation, joining.
#include "nimbrel/runtime/task_set.hpp"

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::runtime {

namespace detail {

struct TaskEntry {
    explicit TaskEntry(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    // Emitted only on `strand`, where the task itself runs: asio's
    // cancellation signals are not thread-safe.
    asio::cancellation_signal signal;
};

namespace {

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Completion of one task. Holds the entry so that its cancellation signal
// outlives the coroutine, which still touches it while it finishes.
struct TaskDone {
    std::weak_ptr<TaskSetState> set;
    std::uint64_t id;
    std::shared_ptr<TaskEntry> entry;

    void operator()(std::exception_ptr error) {
        if (auto s = set.lock()) s->finished(id, error);
        // Release the entry only after the coroutine's last step on the strand.
        auto strand = entry->strand;
        asio::post(strand, [keep = std::move(entry)] {});
    }
};

}  // namespace

void TaskSetState::finished(std::uint64_t id, std::exception_ptr error) {
    if (error && !is_cancellation(error)) {
        util::logger("runtime")->warn("Task failed: set={} error={}", name, describe(error));
    }
    std::list<WaitList<char>::Entry> woken;
    {
        std::lock_guard lock(mutex);
        running.erase(id);
        if (running.empty()) woken = joiners.take_all();
    }
    for (auto& w : woken) complete(std::move(w.handler));
}

void TaskSetState::cancel_wait(std::uint64_t id) {
    std::optional<WaitList<char>::Entry> entry;
    {
        std::lock_guard lock(mutex);
        entry = joiners.remove(id);
    }
    if (entry) complete(std::move(entry->handler), asio::error::operation_aborted);
}

}  // namespace detail

TaskSet::TaskSet(boost::asio::any_io_executor executor, std::string name)
    : state_(std::make_shared<detail::TaskSetState>()) {
    state_->executor = std::move(executor);
    state_->name = std::move(name);
}

TaskSet::~TaskSet() { stop(); }

bool TaskSet::spawn(boost::asio::awaitable<void> task) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return false;
    auto entry = std::make_shared<detail::TaskEntry>(asio::make_strand(state_->executor));
    std::uint64_t id = state_->next_id++;
    state_->running.emplace(id, entry);
    // The start is posted, never run here: from a thread of the pool a fresh
    // strand would run the task inline, under this lock, and a task that
    // touches its set before its first co_await would deadlock. Posted under
    // the lock, it is queued on the strand ahead of any cancellation stop()
    // posts once it can see the entry.
    auto strand = entry->strand;
    asio::post(strand, [strand, entry, done = detail::TaskDone{state_, id, entry}, task = std::move(task)]() mutable {
        asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(entry->signal.slot(), std::move(done)));
    });
    return true;
}

void TaskSet::stop() {
    std::vector<std::shared_ptr<detail::TaskEntry>> entries;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        for (auto& [id, entry] : state_->running) entries.push_back(entry);
    }
    for (auto& entry : entries) {
        auto strand = entry->strand;
        asio::post(strand, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
    }
}

boost::asio::awaitable<void> TaskSet::join() {
    std::weak_ptr<detail::TaskSetState> weak = state_;
    auto park = [](detail::TaskSetState& s, detail::WaitHandler& h) -> std::optional<std::uint64_t> {
        if (s.running.empty()) return std::nullopt;
        return s.joiners.push(std::move(h), 0);
    };
    auto parked = detail::park_on(weak, std::move(park));
    co_await std::move(parked);
}

bool TaskSet::stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

std::size_t TaskSet::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
}

}  // namespace nimbrel::runtime
