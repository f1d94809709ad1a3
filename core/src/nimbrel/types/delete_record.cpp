// Stored texts of follow visibilities.
#include "nimbrel/types/delete_record.hpp"

namespace nimbrel::types {

std::string_view to_text(FollowVisibility v) { return v == FollowVisibility::Private ? "private" : "public"; }

}  // namespace nimbrel::types
