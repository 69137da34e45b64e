#include <conio.h>
#include <windows.h>

#include "input/keys.h"

namespace cli {
namespace {

constexpr DWORD kSliceMs = 20;

HANDLE standardInput() {
  return GetStdHandle(STD_INPUT_HANDLE);
}

}  // namespace

Input::Input() {
  DWORD mode = 0;
  terminal_ = GetConsoleMode(standardInput(), &mode) != 0;
}

Input::~Input() = default;

// The console's mode is left as it is: _getch() reads single keys without echo.
void restoreTerminal() {}

std::optional<std::string> Input::read(double seconds) {
  DWORD waited = 0;
  DWORD limit = static_cast<DWORD>(seconds * 1000);
  for (;;) {
    if (terminal_) {
      std::string keys;
      while (_kbhit()) keys += static_cast<char>(_getch());
      if (!keys.empty()) return keys;
    } else {
      DWORD available = 0;
      if (!PeekNamedPipe(standardInput(), nullptr, 0, nullptr, &available, nullptr)) {
        // Not a pipe (a file): read it directly; a broken pipe is the end.
        if (GetLastError() == ERROR_BROKEN_PIPE) return std::nullopt;
        available = 4096;
      }
      if (available > 0) {
        char buffer[4096];
        DWORD n = 0;
        if (!ReadFile(standardInput(), buffer, sizeof buffer, &n, nullptr) || n == 0) {
          return std::nullopt;
        }
        return std::string(buffer, n);
      }
    }
    if (waited >= limit) return std::string();
    Sleep(kSliceMs);
    waited += kSliceMs;
  }
}

}  // namespace cli
