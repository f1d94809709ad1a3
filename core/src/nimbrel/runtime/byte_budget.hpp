// ByteBudget: a bound on the bytes many holders may take from a shared pool,
// nested (a connection's budget inside the process's: a holder counts against
// both). A holder grows its reservation step by step; a step past a bound
// waits until others give bytes back. When every holder of a budget waits on
// that budget, none of them can ever go on: the newest is refused instead, so
// that the others can finish and memory stays bounded either way.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace nimbrel::runtime {

// Text of the error a refused step raises.
inline constexpr const char* kByteBudgetRefused = "too many bytes held by frames being read";

namespace detail {
struct BudgetRoot;
struct ReservationState;
}  // namespace detail

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
public:
    // A budget of its own (the outermost of a nest).
    static std::shared_ptr<ByteBudget> make(std::size_t limit);
    // The process-wide budget of frames being read (512 MiB).
    static const std::shared_ptr<ByteBudget>& frames();
    // A budget inside this one.
    std::shared_ptr<ByteBudget> child(std::size_t limit);

    std::size_t limit() const { return limit_; }
    // Bytes reserved here, those of inner budgets included.
    std::size_t held() const;
    // Reservations waiting to grow.
    std::size_t waiting() const;

    // Internal: one budget object per node, guarded by its root's mutex.
    ByteBudget(std::shared_ptr<detail::BudgetRoot> root, std::shared_ptr<ByteBudget> parent, std::size_t limit);

private:
    friend struct detail::BudgetRoot;
    friend class ByteReservation;
    std::shared_ptr<detail::BudgetRoot> root_;
    std::shared_ptr<ByteBudget> parent_;
    const std::size_t limit_;
    std::size_t used_ = 0;
    std::size_t holders_ = 0;  // reservations holding bytes here or in inner budgets
};

// Bytes one holder keeps in a budget; given back when destroyed. Move-only;
// used by one task at a time.
class ByteReservation {
public:
    ByteReservation() = default;
    // A null budget counts nothing and never waits.
    explicit ByteReservation(std::shared_ptr<ByteBudget> budget);
    ByteReservation(ByteReservation&&) noexcept = default;
    ByteReservation& operator=(ByteReservation&& other) noexcept;
    ByteReservation(const ByteReservation&) = delete;
    ByteReservation& operator=(const ByteReservation&) = delete;
    ~ByteReservation() { release(); }

    // Returns once `total` bytes are held in all (at once when they already
    // are). Waits while a budget is full; fails with kByteBudgetRefused when
    // `total` exceeds a budget's limit or the wait could never end.
    // Cancellable (operation_aborted; what was held stays held).
    boost::asio::awaitable<void> grow_to(std::size_t total);
    void release();
    std::size_t held() const;

private:
    std::shared_ptr<detail::ReservationState> state_;
};

}  // namespace nimbrel::runtime
