// The content requests this node answers, entered into the node's case
// table: pulls, post and blob fetches, engagement headers, manifest
// refreshes, group keys, replication offers and worm queries.
#pragma once

#include <memory>

#include "nimbrel/connection/worm_context.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/handlers/case_table.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/task_set.hpp"

namespace nimbrel::handlers {

struct ContentServices {
    // The secret of the node's own id, which wraps the group keys of the
    // circles it administers. register_content_cases keeps one copy, wiped
    // when the cases go, and wipes this one.
    crypto::Seed identity_seed{};
    std::shared_ptr<runtime::Clock> clock;
    // The node's tasks: the answers that outlive their case (worm searches,
    // fetches of replicated posts) run here and end with the node.
    std::shared_ptr<runtime::TaskSet> background;
    // Address resolution for worm answers.
    connection::AddressResolver resolve;
};

// How long a pull's request may take to arrive once its case has begun.
inline constexpr std::chrono::milliseconds kPullReadLimit{30'000};

void register_content_cases(CaseTable& table, ContentServices&& services);

}  // namespace nimbrel::handlers
