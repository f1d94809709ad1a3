// ByteBudget: nested byte bounds with waiting growth and refusal of waits
// that could never end.
#include "nimbrel/runtime/byte_budget.hpp"

#include <list>
#include <unordered_map>
#include <vector>

#include "nimbrel/runtime/wait.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::runtime {

namespace detail {

struct ReservationState {
    std::shared_ptr<ByteBudget> budget;
    std::size_t held = 0;  // guarded by the root's mutex
};

// One mutex and one queue for a whole nest: a step may need room in every
// level at once, and the deadlock check looks across levels.
struct BudgetRoot {
    struct Waiter {
        std::uint64_t id;
        WaitHandler handler;
        std::shared_ptr<ReservationState> holder;
        std::size_t add;
    };
    struct Woken {
        WaitHandler handler;
        bool refused;
    };

    std::mutex mutex;
    std::list<Waiter> waiters;
    std::uint64_t next_id = 1;

    template <typename F>
    static void each_level(ByteBudget* b, F f) {
        for (; b; b = b->parent_.get()) f(*b);
    }

    static bool fits(const ReservationState& r, std::size_t add) {
        bool ok = true;
        each_level(r.budget.get(), [&](ByteBudget& b) { ok = ok && b.used_ + add <= b.limit_; });
        return ok;
    }

    static bool ever_fits(const ReservationState& r, std::size_t add) {
        bool ok = true;
        each_level(r.budget.get(), [&](ByteBudget& b) { ok = ok && r.held + add <= b.limit_; });
        return ok;
    }

    static void charge(ReservationState& r, std::size_t add) {
        if (add == 0) return;
        const bool was_holder = r.held > 0;
        each_level(r.budget.get(), [&](ByteBudget& b) {
            b.used_ += add;
            if (!was_holder) ++b.holders_;
        });
        r.held += add;
    }

    static void discharge(ReservationState& r) {
        if (r.held == 0) return;
        each_level(r.budget.get(), [&](ByteBudget& b) {
            b.used_ -= r.held;
            --b.holders_;
        });
        r.held = 0;
    }

    // The newest waiter that can never go on, if any: one whose budget has
    // all its holders waiting and none of them can be helped from outside.
    // For the outermost budget any wait counts; for an inner one only waits
    // it blocks itself, since an outer budget may still free room for the
    // others.
    std::list<Waiter>::iterator deadlocked() {
        struct Count {
            std::size_t blocked = 0;  // holders waiting, within this budget
            std::size_t stuck = 0;    // of those, the ones this budget itself blocks
            std::list<Waiter>::iterator newest;
        };
        std::unordered_map<ByteBudget*, Count> counts;
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->holder->held == 0) continue;
            each_level(it->holder->budget.get(), [&](ByteBudget& b) {
                auto& c = counts[&b];
                ++c.blocked;
                if (b.used_ + it->add > b.limit_) ++c.stuck;
                c.newest = it;
            });
        }
        auto victim = waiters.end();
        for (auto& [b, c] : counts) {
            if (c.blocked < b->holders_) continue;
            if (b->parent_ && c.stuck < c.blocked) continue;
            if (victim == waiters.end() || c.newest->id > victim->id) victim = c.newest;
        }
        return victim;
    }

    // Grants what fits, in arrival order (a later small step may pass an
    // earlier large one), then refuses waits that could never end. The
    // handlers are completed by the caller, outside the lock.
    std::vector<Woken> settle() {
        std::vector<Woken> woken;
        for (auto it = waiters.begin(); it != waiters.end();) {
            if (fits(*it->holder, it->add)) {
                charge(*it->holder, it->add);
                woken.push_back({std::move(it->handler), false});
                it = waiters.erase(it);
            } else {
                ++it;
            }
        }
        for (auto v = deadlocked(); v != waiters.end(); v = deadlocked()) {
            woken.push_back({std::move(v->handler), true});
            waiters.erase(v);
        }
        return woken;
    }

    static void wake(std::vector<Woken> woken) {
        for (auto& w : woken) {
            complete(std::move(w.handler), w.refused ? asio::error::no_buffer_space : boost::system::error_code{});
        }
    }

    void cancel_wait(std::uint64_t id) {
        WaitHandler h;
        {
            std::lock_guard lock(mutex);
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (it->id == id) {
                    h = std::move(it->handler);
                    waiters.erase(it);
                    break;
                }
            }
        }
        if (h) complete(std::move(h), asio::error::operation_aborted);
    }
};

}  // namespace detail

ByteBudget::ByteBudget(std::shared_ptr<detail::BudgetRoot> root, std::shared_ptr<ByteBudget> parent,
                       std::size_t limit)
    : root_(std::move(root)), parent_(std::move(parent)), limit_(limit) {}

std::shared_ptr<ByteBudget> ByteBudget::make(std::size_t limit) {
    return std::make_shared<ByteBudget>(std::make_shared<detail::BudgetRoot>(), nullptr, limit);
}

const std::shared_ptr<ByteBudget>& ByteBudget::frames() {
    static const auto budget = make(std::size_t{512} * 1024 * 1024);
    return budget;
}

std::shared_ptr<ByteBudget> ByteBudget::child(std::size_t limit) {
    return std::make_shared<ByteBudget>(root_, shared_from_this(), limit);
}

std::size_t ByteBudget::held() const {
    std::lock_guard lock(root_->mutex);
    return used_;
}

std::size_t ByteBudget::waiting() const {
    std::lock_guard lock(root_->mutex);
    std::size_t n = 0;
    for (const auto& w : root_->waiters) {
        for (auto* b = w.holder->budget.get(); b; b = b->parent_.get()) {
            if (b == this) ++n;
        }
    }
    return n;
}

ByteReservation::ByteReservation(std::shared_ptr<ByteBudget> budget) {
    if (budget) state_ = std::make_shared<detail::ReservationState>(detail::ReservationState{std::move(budget), 0});
}

ByteReservation& ByteReservation::operator=(ByteReservation&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void ByteReservation::release() {
    if (!state_) return;
    auto& root = *state_->budget->root_;
    std::vector<detail::BudgetRoot::Woken> woken;
    {
        std::lock_guard lock(root.mutex);
        if (state_->held == 0) return;
        detail::BudgetRoot::discharge(*state_);
        woken = root.settle();
    }
    detail::BudgetRoot::wake(std::move(woken));
}

std::size_t ByteReservation::held() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->budget->root_->mutex);
    return state_->held;
}

boost::asio::awaitable<void> ByteReservation::grow_to(std::size_t total) {
    if (!state_) co_return;
    auto root = state_->budget->root_;
    {
        std::lock_guard lock(root->mutex);
        if (total <= state_->held) co_return;
        const std::size_t add = total - state_->held;
        if (!detail::BudgetRoot::ever_fits(*state_, add)) throw Error(kByteBudgetRefused);
        if (detail::BudgetRoot::fits(*state_, add)) {
            detail::BudgetRoot::charge(*state_, add);
            co_return;
        }
    }
    auto refused = std::make_shared<bool>(false);
    std::weak_ptr<detail::BudgetRoot> weak = root;
    auto parked = detail::park_on(
        weak, [holder = state_, total, refused](detail::BudgetRoot& r,
                                                detail::WaitHandler& h) -> std::optional<std::uint64_t> {
            // Looked at again under the lock: others may have let go meanwhile.
            if (total <= holder->held) return std::nullopt;
            const std::size_t add = total - holder->held;
            if (detail::BudgetRoot::fits(*holder, add)) {
                detail::BudgetRoot::charge(*holder, add);
                return std::nullopt;
            }
            const std::uint64_t id = r.next_id++;
            r.waiters.push_back({id, detail::WaitHandler{}, holder, add});
            // There was no endless wait before this one joined, so any there
            // is now is this one's, and it is the newest: refused at once.
            if (r.deadlocked() != r.waiters.end()) {
                r.waiters.pop_back();
                *refused = true;
                return std::nullopt;
            }
            r.waiters.back().handler = std::move(h);
            return id;
        });
    const auto ec = co_await std::move(parked);
    if (*refused || ec == asio::error::no_buffer_space) throw Error(kByteBudgetRefused);
}

}  // namespace nimbrel::runtime
