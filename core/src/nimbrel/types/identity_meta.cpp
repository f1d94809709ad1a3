#include "nimbrel/types/identity_meta.hpp"

#include "nimbrel/json/codec.hpp"
#include "nimbrel/json/writer.hpp"

namespace nimbrel::types {

std::string write_identity_meta(const IdentityMeta& meta, MetaKeyOrder order) {
    json::Writer w;
    auto name = [&] {
        w.raw("  \"display_name\": ");
        w.string(meta.display_name);
    };
    auto created = [&] {
        w.raw("  \"created_at\": ");
        w.unsigned_int(meta.created_at);
    };
    w.raw("{\n");
    if (order == MetaKeyOrder::Manager) {
        name();
        w.raw(",\n");
        created();
    } else {
        created();
        w.raw(",\n");
        name();
    }
    w.raw(",\n  \"last_used_at\": ");
    w.unsigned_int(meta.last_used_at);
    w.raw("\n}");
    return std::move(w.out);
}

IdentityMeta read_identity_meta(std::string_view text) { return json::read<IdentityMeta>(text); }

}  // namespace nimbrel::types
