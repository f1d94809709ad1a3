// The identity manager of a test node started from a data folder (--data):
// the program hands it to the identity commands (identity_commands.cpp)
// together with the way a switch puts the new node into the driver. A node
// started from one folder (--dir) has none, and those commands say so.
#pragma once

#include <functional>
#include <memory>

#include "command_table.hpp"
#include "nimbrel/identity/manager.hpp"

namespace nimbrel::e2e {

struct IdentityHost {
    std::unique_ptr<identity::IdentityManager> manager;
    // Makes `node` the one every later command runs on.
    std::function<void(NodeRef)> install;
};

// Set once by the program before the first command; null clears it.
void set_identity_host(std::shared_ptr<IdentityHost> host);

}  // namespace nimbrel::e2e
