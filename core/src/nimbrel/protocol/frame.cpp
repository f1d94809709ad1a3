// Frame writing and reading over the abstract stream halves.
#include "nimbrel/protocol/frame.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include <sys/mman.h>

#include <fmt/format.h>

#include "nimbrel/runtime/byte_budget.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {

void FreeDeleter::operator()(std::uint8_t* p) const noexcept { std::free(p); }

namespace {

constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;

// Fresh pages cost a fault and a zeroing each, which for a body of many
// megabytes is most of its reading time. So the mapping of the last large
// body dropped (up to kSpareMapping) is kept for the next one, its pages
// marked free: the system takes them back when it needs memory, and until
// then the next body is written into them without a fault. Only bytes a
// body wrote itself are ever read from it.
constexpr std::size_t kSpareMapping = std::size_t{16} << 20;

struct Spare {
    std::mutex mutex;
    void* data = nullptr;
};

Spare& spare() {
    static Spare s;
    return s;
}

void unmap(void* data, std::size_t length) noexcept {
    if (length != kSpareMapping) {
        ::munmap(data, length);
        return;
    }
#ifdef MADV_FREE
    (void)::madvise(data, length, MADV_FREE);
#endif
    void* dropped = nullptr;
    {
        std::lock_guard lock(spare().mutex);
        dropped = std::exchange(spare().data, data);
    }
    if (dropped) ::munmap(dropped, kSpareMapping);
}

}  // namespace

MappedBytes::MappedBytes(std::size_t length) : length_(std::max(length, kSpareMapping)) {
    if (length_ == kSpareMapping) {
        std::lock_guard lock(spare().mutex);
        data_ = static_cast<std::uint8_t*>(std::exchange(spare().data, nullptr));
        if (data_) return;
    }
    void* p = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        length_ = 0;
        throw std::bad_alloc();
    }
    data_ = static_cast<std::uint8_t*>(p);
}

MappedBytes& MappedBytes::operator=(MappedBytes&& o) noexcept {
    if (this != &o) {
        if (data_) unmap(data_, length_);
        data_ = std::exchange(o.data_, nullptr);
        length_ = std::exchange(o.length_, 0);
        advised_ = std::exchange(o.advised_, 0);
    }
    return *this;
}

MappedBytes::~MappedBytes() {
    if (data_) unmap(data_, length_);
}

void MappedBytes::allow_large_pages(std::size_t size) {
#ifdef MADV_HUGEPAGE
    const auto base = reinterpret_cast<std::uintptr_t>(data_);
    const std::uintptr_t from = (base + advised_ + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t to = (base + std::min(size, length_)) & ~(kLargePage - 1);
    if (to <= from) return;
    // Advice only: where large pages are off, small ones back the range.
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    advised_ = to - base;
#else
    (void)size;
#endif
}

boost::asio::awaitable<void> write_frame(SendStream& stream, MessageType type,
                                         std::span<const std::uint8_t> body) {
    const std::span<const std::uint8_t> parts[1] = {body};
    co_await write_frame_parts(stream, type, parts);
}

boost::asio::awaitable<void> write_frame_parts(SendStream& stream, MessageType type,
                                               std::span<const std::span<const std::uint8_t>> parts) {
    std::size_t size = 0;
    for (const auto& part : parts) size += part.size();
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw Error(fmt::format("payload too large to send: {} bytes", size));
    const auto n = static_cast<std::uint32_t>(size);
    const std::array<std::uint8_t, 5> header{to_byte(type), static_cast<std::uint8_t>(n >> 24),
                                             static_cast<std::uint8_t>(n >> 16),
                                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    co_await stream.write_all(header);
    for (const auto& part : parts)
        if (!part.empty()) co_await stream.write_all(part);
}

boost::asio::awaitable<void> write_keepalive(SendStream& stream) {
    const std::uint8_t byte = to_byte(MessageType::MeshKeepalive);
    co_await stream.write_all({&byte, 1});
}

boost::asio::awaitable<MessageType> read_message_type(RecvStream& stream) {
    std::uint8_t byte = 0;
    co_await stream.read_exact({&byte, 1});
    const auto type = message_type_from_byte(byte);
    if (!type) throw Error(fmt::format("unknown message type: 0x{:02x}", byte));
    co_return *type;
}

boost::asio::awaitable<FrameBody> read_frame_body(RecvStream& stream, std::uint64_t cap) {
    std::array<std::uint8_t, 4> prefix{};
    co_await stream.read_exact(prefix);
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length > cap) throw Error(fmt::format("payload too large: {} bytes (max {})", length, cap));

    // Never trust the declared length for the allocation: grow with the
    // bytes received, reading straight into the spare room. realloc keeps
    // the pages already filled (a large block is remapped, not copied), so a
    // body of many megabytes is not copied and faulted in once per doubling.
    // The buffer's bytes count against the stream's budget while the frame
    // is read; past it the read waits (or fails when it never could go on).
    runtime::ByteReservation held(stream.frame_budget());
    if (length >= kMappedBodyFrom) {
        MappedBytes mapped(length);
        std::size_t capacity = 0;
        std::size_t size = 0;
        while (size < length) {
            if (size == capacity) {
                const std::size_t grown = std::min<std::size_t>(length, std::max(kInitialBodyBuffer, capacity * 2));
                co_await held.grow_to(grown);
                mapped.allow_large_pages(grown);
                capacity = grown;
            }
            const std::size_t n = co_await stream.read_some({mapped.data() + size, capacity - size});
            if (n == 0) throw Error(kStreamEndedEarly);
            size += n;
        }
        co_return FrameBody(std::move(mapped), size);
    }
    MallocBytes data;
    std::size_t capacity = 0;
    std::size_t size = 0;
    while (size < length) {
        if (size == capacity) {
            const std::size_t grown = std::min<std::size_t>(length, std::max(kInitialBodyBuffer, capacity * 2));
            co_await held.grow_to(grown);
            auto* bigger = static_cast<std::uint8_t*>(std::realloc(data.get(), grown));
            if (bigger == nullptr) throw std::bad_alloc();
            (void)data.release();
            data.reset(bigger);
            capacity = grown;
        }
        const std::size_t n = co_await stream.read_some({data.get() + size, std::min<std::size_t>(capacity, length) - size});
        if (n == 0) throw Error(kStreamEndedEarly);
        size += n;
    }
    co_return FrameBody(std::move(data), size);
}

}  // namespace nimbrel::protocol
