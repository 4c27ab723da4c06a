// The start of libsodium, shared by everything that hashes or checks
// signatures.
#pragma once

namespace qd4 {

// Starts libsodium once for the process and tells whether it could start
// (it cannot without a source of randomness); later calls only ask. Safe
// from any thread.
bool SodiumReady();

} // namespace qd4
