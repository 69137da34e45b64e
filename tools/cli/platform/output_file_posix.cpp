// POSIX: lstat before anything is opened, mkostemp for every temporary (O_EXCL: a planted name
// or link makes it pick another), renameat2 so that only a regular file is ever replaced, and
// O_NOFOLLOW | O_NONBLOCK for the file appended to.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "output/errors.h"
#include "output/printable.h"
#include "platform/output_file.h"

namespace cli {
namespace {

// The folder of a path: for a new file's permission, the fsync after a rename.
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string systemError(const std::string& what, const std::string& path, int error) {
  return what + " " + printable(path) + ": " + describeSystemCode(static_cast<uint32_t>(error));
}

// What a path that is not a regular file is, as the rest of a sentence.
std::string notRegular(mode_t mode) {
  if (S_ISLNK(mode)) return " is a symbolic link: give the file itself, or a new name";
  if (S_ISDIR(mode)) return " is a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return " is a device, not a regular file";
  if (S_ISFIFO(mode)) return " is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return " is a socket, not a regular file";
  return " is not a regular file";
}

std::string folderRefusal(const std::string& path) {
  std::string folder = folderOf(path);
  struct stat f {};
  if (stat(folder.c_str(), &f) != 0) {
    return systemError("cannot create", path, errno);
  }
  if (!S_ISDIR(f.st_mode))
    return "cannot create " + printable(path) + ": " + printable(folder) + " is not a folder";
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return "cannot create a file in " + printable(folder) + ": " +
           describeSystemCode(static_cast<uint32_t>(errno));
  }
  return "";
}

bool writeAll(int fd, const char* bytes, size_t count, int* error) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void syncFolder(const std::string& path) {
  int folder = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

mode_t newFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// A temporary beside `path`, made exclusively under a name no other run takes; its descriptor.
int createTemporary(const std::string& path, std::string& name, mode_t mode) {
  name = path + ".partial-XXXXXX";
  int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(systemError("cannot create", path, errno));
  if (fchmod(fd, mode) != 0) {
    int error = errno;
    close(fd);
    unlink(name.c_str());
    throw std::runtime_error(systemError("cannot create", path, error));
  }
  return fd;
}

// Renames the temporary to `path` when that is absent or a regular file. What else is there is
// swapped back and kept; the temporary is removed on every failure.
void putInPlace(const std::string& temporary, const std::string& path) {
  const char* from = temporary.c_str();
  const char* to = path.c_str();
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error == EEXIST && renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
    struct stat old {};
    if (lstat(from, &old) == 0 && S_ISREG(old.st_mode)) {
      unlink(from);
      return;
    }
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) unlink(from);
    throw std::runtime_error(printable(path) + notRegular(old.st_mode));
  }
  if (error == EINVAL || error == ENOSYS) {  // a file system without these renames
    struct stat old {};
    bool absent = lstat(to, &old) != 0 && errno == ENOENT;
    if (!absent && !S_ISREG(old.st_mode)) {
      unlink(from);
      throw std::runtime_error(printable(path) + notRegular(old.st_mode));
    }
    if (rename(from, to) == 0) return;
    error = errno;
  }
  unlink(from);
  throw std::runtime_error(systemError("cannot replace", path, error));
}

}  // namespace

std::string outputRefusal(const std::string& path, OutputKind kind) {
  struct stat existing {};
  if (lstat(path.c_str(), &existing) != 0) {
    if (errno != ENOENT) return systemError("cannot use", path, errno);
    return folderRefusal(path);
  }
  if (kind == OutputKind::kNew) return printable(path) + " exists; give a new file name";
  if (!S_ISREG(existing.st_mode)) return printable(path) + notRegular(existing.st_mode);
  if (access(path.c_str(), W_OK) != 0) return systemError("cannot write", path, errno);
  return kind == OutputKind::kReplace ? folderRefusal(path) : "";
}

// A temporary file beside the new one, written, flushed to the disk and renamed to its name
// only when whole: a full disk or a crash leaves no short file under the name. The rename
// never replaces a file or a link that is there.
bool writeNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) return false;
  std::string temporary;
  int fd = createTemporary(path, temporary, 0644);
  int error = 0;
  bool written = writeAll(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size(), &error) &&
                 (fsync(fd) == 0 || (error = errno, false));
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) {
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      syncFolder(path);
      return true;
    }
    error = errno;
  }
  unlink(temporary.c_str());
  if (error == EEXIST) return false;
  throw std::runtime_error(systemError("cannot write", path, error));
}

void replaceFile(const std::string& path, const std::string& bytes) {
  std::string why = outputRefusal(path, OutputKind::kReplace);
  if (!why.empty()) throw std::runtime_error(why);
  std::string temporary;
  int fd = createTemporary(path, temporary, newFileMode());
  int error = 0;
  bool written = writeAll(fd, bytes.data(), bytes.size(), &error) &&
                 (fsync(fd) == 0 || (error = errno, false));
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(temporary.c_str());
    throw std::runtime_error(systemError("cannot write", path, error));
  }
  putInPlace(temporary, path);
  syncFolder(path);
}

OutputFile::OutputFile(const std::string& path, OutputKind kind) : path_(path), kind_(kind) {
  std::string why = outputRefusal(path, kind);
  if (!why.empty()) throw std::runtime_error(why);
  int fd = -1;
  if (kind == OutputKind::kAppend) {
    // O_NONBLOCK: a FIFO put there since the check fails the open instead of blocking it.
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
              0666);
    if (fd < 0) {
      int error = errno;
      struct stat there {};
      if (lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
        throw std::runtime_error(printable(path) + notRegular(there.st_mode));
      }
      throw std::runtime_error(systemError("cannot open", path, error));
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      close(fd);
      throw std::runtime_error(printable(path) + notRegular(opened.st_mode));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  } else {
    std::string temporary;
    fd = createTemporary(path, temporary, newFileMode());
    try {
      putInPlace(temporary, path);
    } catch (...) {
      close(fd);
      throw;
    }
  }
  handle_ = fd;
}

OutputFile::~OutputFile() {
  close(static_cast<int>(handle_));
}

uint32_t OutputFile::write(const std::string& text) {
  int fd = static_cast<int>(handle_);
  bool locked = kind_ == OutputKind::kAppend;
  if (locked) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // A line cut short by a full disk is taken back: the file keeps whole lines only.
  struct stat before {};
  bool sized = locked && fstat(fd, &before) == 0;
  int error = 0;
  if (!writeAll(fd, text.data(), text.size(), &error) && sized) {
    int ignored = ftruncate(fd, before.st_size);
    (void)ignored;
  }
  if (locked) flock(fd, LOCK_UN);
  return static_cast<uint32_t>(error);
}

uint32_t OutputFile::sync() {
  return fdatasync(static_cast<int>(handle_)) == 0 ? 0 : static_cast<uint32_t>(errno);
}

}  // namespace cli
