#pragma once
#include <memory>

#include "platform/window_shell.h"

namespace corvantis {

std::unique_ptr<System> make_windows_system();

}  // namespace corvantis
