#include "engine/format/Sodium.h"

#include <sodium.h>

namespace qd4 {

bool SodiumReady()
{
    // libsodium picks its implementations once; a function-local static makes
    // the first caller do it and the others wait for it.
    static const bool bReady = sodium_init() >= 0;
    return bReady;
}

} // namespace qd4
