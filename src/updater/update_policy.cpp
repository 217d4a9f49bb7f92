#include "updater/update_policy.h"

#include <atomic>

namespace corvantis {
namespace {

std::atomic<bool> turned_off{false};

}  // namespace

void turn_self_update_off() { turned_off.store(true); }
bool self_update_turned_off() { return turned_off.load(); }

#ifndef _WIN32
bool self_update_disabled_by_policy() { return self_update_turned_off(); }
#endif

}  // namespace corvantis
