// The archive readers on arbitrary bytes. The first byte chooses: 'j' reads
// the rest as a manifest and as a post list (a read fails with an error or
// writes back to text that reads equal); anything else is taken as a whole
// archive file and goes through the summary, the post list, each post's
// decoding and the staging of its blobs into a scratch blob store. Nothing
// may crash, and no blob may be staged whose bytes are not its id.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/export/format.hpp"
#include "nimbrel/import/archive.hpp"
#include "nimbrel/import/summary.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/runtime/clock.hpp"

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;

template <class T>
void round_trip(std::string_view text) {
    T v;
    try {
        v = json::read<T>(text);
    } catch (const std::exception&) {
        return;
    }
    if (!(json::read<T>(json::write(v)) == v)) std::abort();
}

const fs::path& scratch() {
    static const fs::path p = [] {
        fs::path d = fs::temp_directory_path() / ("nimbrel-fuzz-archive-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return p;
}

void read_archive(std::string_view bytes) {
    const fs::path file = scratch() / "input.zip";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    try {
        imports::read_import_summary(file);
    } catch (const std::exception&) {
    }
    try {
        imports::ZipReader zip(file);
        auto store = blob::BlobStore::open(scratch() / "id", runtime::system_clock());
        for (const auto& e : imports::read_post_list(zip)) {
            imports::decode_visibility(e.visibility_json);
            const auto atts = imports::decode_attachments(e.attachments_json);
            for (auto& staged : imports::stage_blobs(zip, *store, atts)) {
                staged.file.commit();
                auto got = store->get(staged.attachment.cid);
                if (!got || crypto::blake3_hash(*got) != staged.attachment.cid) std::abort();
                store->delete_blob(staged.attachment.cid);
            }
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 'j') {
        round_trip<exports::ExportManifest>(rest);
        round_trip<std::vector<exports::ExportedPost>>(rest);
    } else {
        read_archive(std::string_view(reinterpret_cast<const char*>(data), size));
    }
    return 0;
}
