// A cache of exchange ids (worm queries, relay introductions, anchor probes)
// seen recently, for telling a duplicate from a new request. Bounded both by
// age and by size, so a peer that floods fresh ids cannot grow it: an id older
// than the duplicate window is forgotten as soon as a newer one is recorded,
// and past the size bound the oldest entries go first. Lookups hash the whole
// id under a key drawn once per process, so chosen ids cannot share a bucket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace nimbrel::connection {

using ExchangeId = std::array<std::uint8_t, 16>;

class SeenIds {
public:
    // A repeat less than this long after the id was recorded is a duplicate.
    static constexpr std::uint64_t kWindowMs = 30'000;
    static constexpr std::size_t kDefaultMaxEntries = 10'000;

    explicit SeenIds(std::size_t max_entries = kDefaultMaxEntries) : max_entries_(max_entries ? max_entries : 1) {}

    // True when `id` was recorded less than 30,000 ms before `now_ms` (a time
    // recorded after `now_ms` counts as just now). Otherwise records it with
    // `now_ms` and returns false.
    bool check_and_record(const ExchangeId& id, std::uint64_t now_ms);

    // Records `id` with `now_ms`, whether or not it was there.
    void record(const ExchangeId& id, std::uint64_t now_ms);

    std::optional<std::uint64_t> recorded_at(const ExchangeId& id) const;
    std::size_t size() const { return stamps_.size(); }
    bool empty() const { return stamps_.empty(); }

    // Removes every entry for which `now_ms` minus its time is `age_ms` or
    // more, the difference taken without a floor: an entry stamped later
    // than `now_ms` is removed too. Returns how many were removed.
    std::size_t trim_older_than(std::uint64_t now_ms, std::uint64_t age_ms);

    // The ids come from peers, who may choose them to collide under any
    // fixed hash: SipHash of all 16 bytes under a per-process random key.
    struct Hash {
        std::size_t operator()(const ExchangeId& id) const noexcept;
    };

private:
    void expire(std::uint64_t now_ms);

    std::size_t max_entries_;
    std::unordered_map<ExchangeId, std::uint64_t, Hash> stamps_;
    // Every recording in order; an entry whose time no longer matches the map
    // was superseded by a later recording of the same id.
    std::deque<std::pair<std::uint64_t, ExchangeId>> order_;
};

}  // namespace nimbrel::connection
