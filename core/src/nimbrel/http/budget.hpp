// HttpBudget: the public HTTP server's slots. Every open connection holds
// one: a content slot (pages and blobs, at most 5) or, when those are taken,
// a redirect slot (redirects only, at most 15); one slot per client address.
// Thread-safe: a plain mutex held only inside each operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace nimbrel::http {

enum class SlotKind { Content, Redirect };

class HttpBudget {
public:
    static constexpr std::uint64_t kMaxContent = 5;
    static constexpr std::uint64_t kMaxRedirect = 15;
    static constexpr std::uint64_t kMaxTotal = kMaxContent + kMaxRedirect;

    HttpBudget();

    bool try_acquire_content(const boost::asio::ip::address& ip);
    bool try_acquire_redirect(const boost::asio::ip::address& ip);
    // A content slot, else a redirect slot, else nothing, in one step.
    std::optional<SlotKind> try_acquire(const boost::asio::ip::address& ip);

    // Gives one slot of the kind back; never lets a count go below 0.
    void release_content(const boost::asio::ip::address& ip);
    void release_redirect(const boost::asio::ip::address& ip);
    void release(SlotKind kind, const boost::asio::ip::address& ip);

    std::uint64_t content_count() const;
    std::uint64_t redirect_count() const;
    // Addresses that hold a slot.
    std::size_t addresses() const;

private:
    // Keyed per process, so that a client cannot choose addresses that
    // collide in the table.
    struct SeededHash {
        std::size_t operator()(const boost::asio::ip::address& ip) const noexcept;
    };

    bool try_acquire_locked(std::uint64_t& count, std::uint64_t limit, const boost::asio::ip::address& ip);
    void release_locked(std::uint64_t& count, const boost::asio::ip::address& ip);

    mutable std::mutex mutex_;
    std::unordered_map<boost::asio::ip::address, std::uint64_t, SeededHash> per_ip_;
    std::uint64_t content_count_ = 0;
    std::uint64_t redirect_count_ = 0;
};

// Holds one slot and gives it back exactly once, when it is destroyed.
class SlotGuard {
public:
    SlotGuard(std::shared_ptr<HttpBudget> budget, SlotKind kind, boost::asio::ip::address ip)
        : budget_(std::move(budget)), kind_(kind), ip_(ip) {}
    SlotGuard(SlotGuard&& other) noexcept
        : budget_(std::move(other.budget_)), kind_(other.kind_), ip_(other.ip_) {}
    SlotGuard& operator=(SlotGuard&&) = delete;
    SlotGuard(const SlotGuard&) = delete;
    ~SlotGuard() {
        if (budget_) budget_->release(kind_, ip_);
    }
    SlotKind kind() const { return kind_; }

private:
    std::shared_ptr<HttpBudget> budget_;
    SlotKind kind_;
    boost::asio::ip::address ip_;
};

}  // namespace nimbrel::http
