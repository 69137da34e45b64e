// Windows: the path looked at without following a reparse point (a symbolic link or junction),
// temporaries made with CREATE_NEW under a name of this process, MoveFileEx to put them in
// place, and FILE_APPEND_DATA for the file appended to.
#include <windows.h>

#include <stdexcept>

#include "output/errors.h"
#include "output/printable.h"
#include "platform/output_file.h"

namespace cli {
namespace {

// Keeps the trailing separator: "C:\a.txt" gives "C:\", the root, where "C:" alone would mean the
// current folder of that drive. A bare name gives ".".
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash + 1);
}

std::string systemError(const std::string& what, const std::string& path, DWORD error) {
  return what + " " + printable(path) + ": " + describeSystemCode(error);
}

// What is at `path` when it is not a regular file, as the rest of a sentence; empty for a
// regular file. `found` tells whether anything is there.
std::string kindOf(const std::string& path, bool* found, DWORD* error) {
  // Access 0 asks for attributes only, so a file that others hold open or that cannot be read can
  // still be looked at. The backup flag is needed to open a directory at all, and the reparse flag
  // opens a link itself instead of its target.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  *found = h != INVALID_HANDLE_VALUE;
  // An empty result here does not mean a regular file: callers have to test `found` first, and
  // `error` tells an absent path from one that could not be opened.
  if (!*found) return "";
  DWORD type = GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info{};
  bool known = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (type == FILE_TYPE_CHAR) return " is a device, not a regular file";
  if (type == FILE_TYPE_PIPE) return " is a pipe, not a regular file";
  if (type != FILE_TYPE_DISK || !known) return " is not a regular file";
  // Tested before the directory bit, because a link to a directory or a junction carries both
  // attributes.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return " is a symbolic link: give the file itself, or a new name";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return " is a directory";
  return "";
}

// The process id keeps runs apart and the counter keeps calls within one run apart: process 812
// writing "a.csv" gets "a.csv.partial-812-1", then "a.csv.partial-812-2".
std::string temporaryFor(const std::string& path) {
  static unsigned made = 0;
  return path + ".partial-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++made);
}

// CREATE_NEW fails if the name is already taken, so nothing existing is opened. Sharing delete
// access lets OutputFile rename the temporary while its handle is still open.
HANDLE createTemporary(const std::string& path, std::string& name) {
  name = temporaryFor(path);
  HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error(systemError("cannot create", path, GetLastError()));
  }
  return file;
}

bool writeAll(HANDLE file, const char* bytes, size_t count, DWORD* error) {
  DWORD written = 0;
  if (WriteFile(file, bytes, static_cast<DWORD>(count), &written, nullptr) && written == count)
    return true;
  *error = GetLastError();
  // A short write can leave no error code behind; a nonzero one is put in, since callers read 0 as
  // success.
  if (*error == 0) *error = ERROR_WRITE_FAULT;
  return false;
}

// Looks at the path again, as it may have changed since outputRefusal() ran. On every failure the
// temporary's name is deleted here, so callers have only their own handle to close.
void putInPlace(const std::string& temporary, const std::string& path) {
  bool found = false;
  DWORD error = 0;
  std::string kind = kindOf(path, &found, &error);
  if (found && !kind.empty()) {
    DeleteFileA(temporary.c_str());
    throw std::runtime_error(printable(path) + kind);
  }
  if (MoveFileExA(temporary.c_str(), path.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return;
  }
  // Read before DeleteFileA, which may overwrite the last error.
  error = GetLastError();
  DeleteFileA(temporary.c_str());
  throw std::runtime_error(systemError("cannot replace", path, error));
}

}  // namespace

std::string outputRefusal(const std::string& path, OutputKind kind) {
  bool found = false;
  DWORD error = 0;
  std::string what = kindOf(path, &found, &error);
  // Comes before the check of what is there: for a new file, anything at the path is a refusal, a
  // regular file included.
  if (found && kind == OutputKind::kNew) return printable(path) + " exists; give a new file name";
  if (found && !what.empty()) return printable(path) + what;
  if (found) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
      return "cannot write " + printable(path) + ": the file is read-only";
    return "";
  }
  // Only a missing last component goes on to the folder check; a missing folder earlier in the
  // path gives a different code and is reported here.
  if (error != ERROR_FILE_NOT_FOUND) return systemError("cannot use", path, error);
  DWORD folder = GetFileAttributesA(folderOf(path).c_str());
  if (folder == INVALID_FILE_ATTRIBUTES) return systemError("cannot create", path, GetLastError());
  if (!(folder & FILE_ATTRIBUTE_DIRECTORY)) {
    return "cannot create " + printable(path) + ": " + printable(folderOf(path)) +
           " is not a folder";
  }
  return "";
}

// Written to a temporary file beside it and moved to its name only when whole and flushed; the
// move never replaces a file that is there.
bool writeNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Spares the work when the name is taken. The move below settles it for a file that appears
  // later: without MOVEFILE_REPLACE_EXISTING it fails, and that too returns false.
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  std::string temporary;
  HANDLE file = createTemporary(path, temporary);
  DWORD error = 0;
  // The comma expression saves the flush's error before CloseHandle can change it, and makes `ok`
  // false.
  bool ok = writeAll(file, reinterpret_cast<const char*>(bytes.data()), bytes.size(), &error) &&
            (FlushFileBuffers(file) || (error = GetLastError(), false));
  CloseHandle(file);
  if (ok && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  if (ok) error = GetLastError();
  DeleteFileA(temporary.c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  throw std::runtime_error(systemError("cannot write", path, error));
}

// The refusal comes first, so a path that cannot be replaced leaves no temporary behind; the old
// content stays until putInPlace() moves the finished file over it.
void replaceFile(const std::string& path, const std::string& bytes) {
  std::string why = outputRefusal(path, OutputKind::kReplace);
  if (!why.empty()) throw std::runtime_error(why);
  std::string temporary;
  HANDLE file = createTemporary(path, temporary);
  DWORD error = 0;
  bool ok = writeAll(file, bytes.data(), bytes.size(), &error) &&
            (FlushFileBuffers(file) || (error = GetLastError(), false));
  CloseHandle(file);
  if (!ok) {
    DeleteFileA(temporary.c_str());
    throw std::runtime_error(systemError("cannot write", path, error));
  }
  putInPlace(temporary, path);
}

OutputFile::OutputFile(const std::string& path, OutputKind kind) : path_(path), kind_(kind) {
  std::string why = outputRefusal(path, kind);
  if (!why.empty()) throw std::runtime_error(why);
  HANDLE file = INVALID_HANDLE_VALUE;
  if (kind == OutputKind::kAppend) {
    // With append access and no general write access, the system puts each write at the current
    // end of the file, even after another run has extended it. Sharing write access lets those
    // runs have it open together.
    file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      throw std::runtime_error(systemError("cannot open", path, GetLastError()));
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      throw std::runtime_error(printable(path) + " is not a regular file");
    }
  } else {
    std::string temporary;
    file = createTemporary(path, temporary);
    try {
      // The file is renamed while open, and the handle goes on referring to it under its new name.
      putInPlace(temporary, path);
    } catch (...) {
      // The destructor does not run when a constructor throws, so the handle has to be closed
      // here.
      CloseHandle(file);
      throw;
    }
  }
  handle_ = reinterpret_cast<long long>(file);
}

OutputFile::~OutputFile() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Only kAppend takes the lock; a file made by kReplace is written without one.
uint32_t OutputFile::write(const std::string& text) {
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  bool locked = kind_ == OutputKind::kAppend;
  OVERLAPPED whole{};
  // The range starts at offset 0, from the zeroed OVERLAPPED, and has the greatest length, so it
  // also covers bytes not yet written. The call waits until other runs let go.
  if (locked) LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  // A line cut short by a full disk is taken back: the file keeps whole lines only.
  LARGE_INTEGER before{};
  bool sized = locked && GetFileSizeEx(file, &before);
  DWORD error = 0;
  if (!writeAll(file, text.data(), text.size(), &error) && sized &&
      SetFilePointerEx(file, before, nullptr, FILE_BEGIN)) {
    SetEndOfFile(file);
  }
  // The unlocked range has to match the locked one exactly. The write's error is already in
  // `error`, so this call cannot disturb it.
  if (locked) UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  return error;
}

uint32_t OutputFile::sync() {
  return FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) ? 0 : GetLastError();
}

}  // namespace cli
