// libsodium is initialised once, when the library is loaded: before main and
// before any thread of ours can use it, so no caller races the first call.
#pragma once

namespace nimbrel::crypto {

// Throws "libsodium failed to initialise" when that one initialisation failed.
void require_sodium();

}  // namespace nimbrel::crypto
