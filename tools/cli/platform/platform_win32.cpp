// Windows: FormatMessage for system codes, the console's Ctrl-C events, _isatty for terminals,
// the DLL's version resource.
#include <windows.h>

#include <io.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "line/interrupt.h"
#include "output/errors.h"
#include "output/exit_codes.h"
#include "platform/platform.h"

namespace cli {
namespace {

void say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
            nullptr);
}

// Runs on a thread of its own that the console starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  // FALSE hands the other events, such as closing the console window, to the next handler in the
  // chain.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (interrupt::press(SIGINT) == 1) {
    say("\r\ntqsense-cli: interrupted: finishing the running call (Ctrl-C again to quit at "
        "once)\r\n");
    // TRUE marks the event as handled; otherwise the default handler would end the process before
    // the running call finishes.
    return TRUE;
  }
  say("\r\ntqsense-cli: interrupted again: quitting now\r\n");
  std::fputs(interrupt::quitOutput(SIGINT).c_str(), stdout);
  // The text must leave the stdio buffer here, since the next statement ends the process, with
  // status 130 (128 + 2).
  std::fflush(stdout);
  ExitProcess(128 + SIGINT);
}

}  // namespace

// The system code of an I/O operation that was cancelled, in the place that EINTR has on POSIX.
const uint32_t interrupt::kStatus = ERROR_OPERATION_ABORTED;

void interrupt::install() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

std::string describeSystemCode(uint32_t code) {
  return systemCodeText(code) + " (Windows error " + std::to_string(code) + ")";
}

std::string systemCodeName(uint32_t) {
  return "";
}

// FormatMessageA allocates the buffer itself and stores its address in text, hence the cast of a
// pointer to a pointer and the LocalFree. Inserts are ignored because no arguments are passed for
// placeholders such as %1.
std::string systemCodeText(uint32_t code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "unknown system error";
  if (text != nullptr) LocalFree(text);
  // System messages end in a full stop and a line break. Trimming them lets describeSystemCode
  // append its suffix: "Access is denied (Windows error 5)".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

void guardStandardStreams() {}

int terminalColumns(FILE* stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (!GetConsoleScreenBufferInfo(handle, &info)) return 0;
  // The window's edges are inclusive, so Left 0 and Right 119 make 120 columns. This is the
  // visible window, not the screen buffer, which can be wider.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool isTerminal(FILE* stream) {
  return _isatty(_fileno(stream)) != 0;
}

std::string libraryVersionText() {
  char path[MAX_PATH];
  // Finds the DLL only if it is already loaded in this process and does not load it; otherwise the
  // text is empty.
  HMODULE library = GetModuleHandleA("tqsense.dll");
  if (library == nullptr || GetModuleFileNameA(library, path, sizeof path) == 0) return "";
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  std::vector<char> info(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The size test comes first so that an empty buffer is never queried. VerQueryValueA sets fixed
  // to point into info, so info must outlive every use of it.
  if (size == 0 || !GetFileVersionInfoA(path, 0, size, info.data()) ||
      !VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
      fixed == nullptr) {
    return std::string("tqsense.dll (") + path + ") has no version resource";
  }
  char text[128];
  // Each 32-bit half packs two 16-bit numbers, high word first: 0x00010002 and 0x00030004 print as
  // 1.2.3.4.
  std::snprintf(text, sizeof text, "tqsense.dll file version %u.%u.%u.%u",
                unsigned{HIWORD(fixed->dwFileVersionMS)}, unsigned{LOWORD(fixed->dwFileVersionMS)},
                unsigned{HIWORD(fixed->dwFileVersionLS)}, unsigned{LOWORD(fixed->dwFileVersionLS)});
  return text;
}

std::string defaultBackupFolder() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || local[0] == '\0') {
    throw std::runtime_error("LOCALAPPDATA is not set: give --backup-dir");
  }
  return std::string(local) + "\\tqsense\\backups";
}

}  // namespace cli
