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
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (interrupt::press(SIGINT) == 1) {
    say("\r\ntqsense-cli: interrupted: finishing the running call (Ctrl-C again to quit at "
        "once)\r\n");
    return TRUE;
  }
  say("\r\ntqsense-cli: interrupted again: quitting now\r\n");
  std::fputs(interrupt::quitOutput(SIGINT).c_str(), stdout);
  std::fflush(stdout);
  ExitProcess(128 + SIGINT);
}

}  // namespace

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

std::string systemCodeText(uint32_t code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "unknown system error";
  if (text != nullptr) LocalFree(text);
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
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool isTerminal(FILE* stream) {
  return _isatty(_fileno(stream)) != 0;
}

std::string libraryVersionText() {
  char path[MAX_PATH];
  HMODULE library = GetModuleHandleA("tqsense.dll");
  if (library == nullptr || GetModuleFileNameA(library, path, sizeof path) == 0) return "";
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  std::vector<char> info(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (size == 0 || !GetFileVersionInfoA(path, 0, size, info.data()) ||
      !VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
      fixed == nullptr) {
    return std::string("tqsense.dll (") + path + ") has no version resource";
  }
  char text[128];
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

// Written to a temporary file beside it and moved to its name only when whole and flushed; the
// move never replaces a file that is there.
bool writeNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  std::string temporary = path + ".partial-" + std::to_string(GetCurrentProcessId());
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot create " + path + ": " + describeSystemCode(GetLastError()));
  }
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(file);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (ok && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  if (ok) error = GetLastError();
  DeleteFileA(temporary.c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  throw std::runtime_error("cannot write " + path + ": " + describeSystemCode(error));
}

}  // namespace cli
