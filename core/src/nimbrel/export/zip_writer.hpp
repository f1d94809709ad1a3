// One part file of a backup archive, written member by member: each member is
// deflated as it comes (memory stays one buffer whatever a blob's size), with
// the date 1980-01-01 00:00:00, no attributes and no large-file flag; Zip64
// end records appear only when the part needs them. The part is written under
// a hidden temporary name (mode 0600: it holds keys) and takes its own name
// only once its directory is written and synced, so a crash never leaves a
// torn part under that name.
//
// A member read from a file is read through to its end before it begins when
// it is larger than the read buffer (and held in the buffer when it is not):
// the writer cannot take a begun member back, so a file that cannot be read
// is found while the part can still be finished with the members before it.
// A read that fails anyway once the member has begun leaves the part unusable:
// it is never finished, and its temporary file is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::exports {

inline constexpr std::uint64_t kMaxMemberBytes = 4'294'967'295ull;
inline constexpr std::string_view kLargeFileMessage = "Large file option has not been set";
// The buffer a member read from a file goes through.
inline constexpr std::size_t kReadBufferBytes = 4u << 20;

// Reads up to n bytes at offset `at` into buf: the count read, 0 only past
// the end; throws with the system's text on failure.
using FileReader = std::function<std::size_t(std::uint8_t* buf, std::size_t n, std::uint64_t at)>;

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
    // A member of exactly the first `size` bytes of the open descriptor's
    // file. A read error or a file shorter than `size` fails the call; found
    // before the member begins, it leaves the part as it was, found after
    // (the file failed or shrank between the two reads) it leaves the part
    // unusable.
    void add_from_fd(std::string_view name, int fd, std::uint64_t size);
    // The same through any reader (read twice when size > kReadBufferBytes).
    void add_from(std::string_view name, std::uint64_t size, const FileReader& read);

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
