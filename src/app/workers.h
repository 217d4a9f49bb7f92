#pragma once
#include "bridge/dispatcher.h"

namespace corvantis {

// The real workers: the access handshake, the release check and the update install.
Workers default_workers();

}  // namespace corvantis
