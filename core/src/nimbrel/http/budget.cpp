#include "nimbrel/http/budget.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "nimbrel/crypto/sodium_init.hpp"

namespace nimbrel::http {

namespace {

using HashKey = std::array<std::uint8_t, crypto_shorthash_KEYBYTES>;

const HashKey& process_key() {
    static const HashKey key = [] {
        crypto::require_sodium();
        HashKey k{};
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    return key;
}

}  // namespace

std::size_t HttpBudget::SeededHash::operator()(const boost::asio::ip::address& ip) const noexcept {
    // SipHash-2-4 under the process key over the family byte and the bytes.
    std::uint8_t input[17] = {};
    std::size_t n = 0;
    if (ip.is_v6()) {
        input[0] = 6;
        const auto raw = ip.to_v6().to_bytes();
        std::memcpy(input + 1, raw.data(), raw.size());
        n = 17;
    } else {
        input[0] = 4;
        const auto raw = ip.to_v4().to_bytes();
        std::memcpy(input + 1, raw.data(), raw.size());
        n = 5;
    }
    std::uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, input, n, process_key().data());
    std::size_t h = 0;
    std::memcpy(&h, out, std::min(sizeof h, sizeof out));
    return h;
}

HttpBudget::HttpBudget() : per_ip_(16) {}

bool HttpBudget::try_acquire_locked(std::uint64_t& count, std::uint64_t limit, const boost::asio::ip::address& ip) {
    if (count >= limit || content_count_ + redirect_count_ >= kMaxTotal) return false;
    if (auto it = per_ip_.find(ip); it != per_ip_.end() && it->second != 0) return false;
    per_ip_[ip] = 1;
    ++count;
    return true;
}

void HttpBudget::release_locked(std::uint64_t& count, const boost::asio::ip::address& ip) {
    if (count > 0) --count;
    if (auto it = per_ip_.find(ip); it != per_ip_.end()) {
        if (it->second <= 1) {
            per_ip_.erase(it);
        } else {
            --it->second;
        }
    }
}

bool HttpBudget::try_acquire_content(const boost::asio::ip::address& ip) {
    std::lock_guard lock(mutex_);
    return try_acquire_locked(content_count_, kMaxContent, ip);
}

bool HttpBudget::try_acquire_redirect(const boost::asio::ip::address& ip) {
    std::lock_guard lock(mutex_);
    return try_acquire_locked(redirect_count_, kMaxRedirect, ip);
}

std::optional<SlotKind> HttpBudget::try_acquire(const boost::asio::ip::address& ip) {
    std::lock_guard lock(mutex_);
    if (try_acquire_locked(content_count_, kMaxContent, ip)) return SlotKind::Content;
    if (try_acquire_locked(redirect_count_, kMaxRedirect, ip)) return SlotKind::Redirect;
    return std::nullopt;
}

void HttpBudget::release_content(const boost::asio::ip::address& ip) {
    std::lock_guard lock(mutex_);
    release_locked(content_count_, ip);
}

void HttpBudget::release_redirect(const boost::asio::ip::address& ip) {
    std::lock_guard lock(mutex_);
    release_locked(redirect_count_, ip);
}

void HttpBudget::release(SlotKind kind, const boost::asio::ip::address& ip) {
    if (kind == SlotKind::Content) {
        release_content(ip);
    } else {
        release_redirect(ip);
    }
}

std::uint64_t HttpBudget::content_count() const {
    std::lock_guard lock(mutex_);
    return content_count_;
}

std::uint64_t HttpBudget::redirect_count() const {
    std::lock_guard lock(mutex_);
    return redirect_count_;
}

std::size_t HttpBudget::addresses() const {
    std::lock_guard lock(mutex_);
    return per_ip_.size();
}

}  // namespace nimbrel::http
