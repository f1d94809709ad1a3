// One archive file opened for reading through its central directory: members
// found by their exact name (the reader's hash of names), read whole up to a
// bound or streamed in chunks, stored or deflated, Zip64 or not, the CRC
// checked as a member is read to its end. No member's declared size is trusted
// for an allocation: buffers grow only with the bytes that actually arrive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace nimbrel::imports {

inline constexpr std::string_view kMemberNotFound = "specified file not found in archive";

class ZipReader {
public:
    // Opens the one file named: the file system's error text when it cannot
    // be opened, the archive reader's when it is not a zip archive.
    explicit ZipReader(const std::filesystem::path& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // The member's index, or nothing when no member has exactly this name.
    std::optional<std::uint64_t> find(std::string_view name) const;
    // Fails with "specified file not found in archive".
    std::uint64_t require(std::string_view name) const;

    // The whole member, failing with "{what} exceeds {max} bytes" past max.
    std::vector<std::uint8_t> read(std::uint64_t index, std::uint64_t max = UINT64_MAX) const;
    std::string read_text(std::uint64_t index, std::uint64_t max = UINT64_MAX) const;
    // Hands the member's bytes over chunk by chunk; a read or CRC failure
    // throws after the chunks already handed over.
    void stream(std::uint64_t index, const std::function<void(std::span<const std::uint8_t>)>& sink) const;

    std::uint64_t member_count() const;

private:
    ::zip* za_ = nullptr;
};

}  // namespace nimbrel::imports
