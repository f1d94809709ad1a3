// The page contract from the application's own code: the command table's
// arguments, and one record of each of the 30 result records as their
// writers write it (default values: every optional null, every list empty).
#include "contract.hpp"

#include "commands/table.hpp"
#include "records/all.hpp"

namespace nimbrel::desktop {

namespace {

using Json = nlohmann::ordered_json;

// The stand-in bridge's names of the argument types.
const char* stub_type(ArgType type) {
    switch (type) {
        case ArgType::text: return "text";
        case ArgType::u64: return "u64";
        case ArgType::u32: return "u32";
        case ArgType::boolean: return "bool";
        case ArgType::text_list: return "text_list";
        case ArgType::text_pairs: return "text_pairs";
        case ArgType::any: return "any";
    }
    return "any";
}

template <class... T>
Json samples() {
    Json out = Json::object();
    ((out[std::string(records::record_name<T>())] = records::write(T{})), ...);
    return out;
}

}  // namespace

nlohmann::ordered_json page_contract() {
    Json commands = Json::object();
    for (const auto& row : commands::command_table()) {
        Json args = Json::array();
        for (const auto& p : row.args) {
            args.push_back({{"key", p.key}, {"type", stub_type(p.type)}, {"optional", p.optional}});
        }
        commands[std::string(row.name)] = std::move(args);
    }
    using namespace records;
    Json records = samples<PostDto, AttachmentDto, ReactionCountDto, FeedPageDto, ReactionDto, CommentDto,
                           CommentPolicyDto, ReceiptSlotDto, CommentSlotDto, PeerDto, SuggestedPeerDto, CircleDto,
                           ConnectionDto, KnownAnchorDto, WormResultDto, SocialRouteDto, AddressInfoDto, OurInfoDto,
                           NodeInfoDto, ProfileDto, IdentityInfoDto, PostingIdentityDto, ActivityEventDto,
                           ActivityLogDto, ReleaseAnnouncementDto, RedundancyInfoDto, StatsDto, BadgeCountsDto,
                           NetworkSummaryDto, CacheStatsDto>();
    return {{"commands", std::move(commands)}, {"records", std::move(records)}};
}

}  // namespace nimbrel::desktop
