// The page contract from the application's own code. Until the command table
// and the record writers are linked in here, both parts are null and the
// stand-in bridge checks nothing.
#include "contract.hpp"

namespace nimbrel::desktop {

nlohmann::ordered_json page_contract() {
    return {{"commands", nullptr}, {"records", nullptr}};
}

}  // namespace nimbrel::desktop
