// One part file of a backup archive, written member by member: each member is
// deflated as it comes (memory stays one buffer whatever a blob's size), with
// the date 1980-01-01 00:00:00, no attributes and no large-file flag; Zip64
// end records appear only when the part needs them. The part is written under
// a hidden temporary name (mode 0600: it holds keys) and takes its own name
// only once its directory is written and synced, so a crash never leaves a
// torn part under that name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::exports {

inline constexpr std::uint64_t kMaxMemberBytes = 4'294'967'295ull;
inline constexpr std::string_view kLargeFileMessage = "Large file option has not been set";

class PartWriter {
public:
    // Creates the temporary file beside final_path; fails with the system's
    // text. member_limit: the largest member accepted.
    PartWriter(std::filesystem::path final_path, std::uint64_t member_limit = kMaxMemberBytes);
    ~PartWriter();  // an unfinished part's temporary file is removed
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    // One whole member. A member over the limit fails with "Large file option
    // has not been set" and leaves the part as it was.
    void add(std::string_view name, std::span<const std::uint8_t> bytes);
    void add(std::string_view name, std::string_view text);
    // A member of exactly `size` bytes read from the open descriptor. A read
    // error or a file shorter than `size` fails the call, and the part can
    // then no longer be finished (the member has begun).
    void add_from_fd(std::string_view name, int fd, std::uint64_t size);

    // Uncompressed bytes of the members written so far.
    std::uint64_t member_bytes() const noexcept { return member_bytes_; }
    bool usable() const noexcept { return !broken_; }

    // Writes the directory, syncs, renames into place, syncs the folder.
    const std::filesystem::path& finish();

    // The hidden temporary names of parts for final_path that a crash left.
    static void remove_stale(const std::filesystem::path& final_path);

private:
    void open_member(std::string_view name, std::uint64_t size);
    void write_chunk(const void* data, std::size_t n);
    void close_member();

    std::filesystem::path final_path_;
    std::filesystem::path temp_path_;
    std::uint64_t member_limit_;
    void* zip_ = nullptr;
    std::uint64_t member_bytes_ = 0;
    std::uint64_t entries_ = 0;
    bool broken_ = false;
    bool finished_ = false;
};

}  // namespace nimbrel::exports
