// The Windows entry point of a GUI-subsystem program: no console of its own, but a standard
// error that whoever started it may have redirected (a file, a pipe), which the start-up report
// must reach.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/platform_shell.h"

namespace {

// The C runtime of a GUI program may leave stderr unattached even when the process was given a
// standard error handle; attach it then, so "Error: ..." lines are not lost.
void attach_inherited_stderr() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  if (_fileno(stderr) >= 0 && _get_osfhandle(_fileno(stderr)) != -1 &&
      _get_osfhandle(_fileno(stderr)) != -2) {
    return;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_TEXT | _O_APPEND);
  if (descriptor < 0) return;
  if (std::freopen("NUL", "w", stderr) == nullptr) return;
  if (_dup2(descriptor, _fileno(stderr)) == 0) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  attach_inherited_stderr();
  corvantis::end_process(corvantis::run_program());
}
