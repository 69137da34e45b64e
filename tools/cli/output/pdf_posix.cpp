// POSIX: chromium (Debian's) or chromium-browser from the PATH, started with its arguments as
// they are, no shell between; it loads the page from the file alone, nothing from the network.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "line/instrument.h"
#include "output/pdf.h"

extern char** environ;

namespace cli {
namespace {

std::string findChromium() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  // The names form the outer loop: chromium in the last PATH folder still wins over
  // chromium-browser in the first.
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    while (start <= folders.size()) {
      size_t colon = folders.find(':', start);
      // Without a further colon `colon` is npos and substr() takes the rest of the string. An
      // empty entry, as in "/usr/bin::/bin", means the current folder, hence the ".".
      std::string folder = folders.substr(start, colon - start);
      std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return "";
}

}  // namespace

void printToPdf(const std::string& htmlPath, const std::string& pdfPath) {
  std::string chromium = findChromium();
  if (chromium.empty()) {
    throw Failure(
        "--pdf needs Chromium (Debian: chromium), which is not installed; the HTML "
        "page prints to PDF from any browser too",
        kExitFailed);
  }
  std::string url = "file://" + std::filesystem::absolute(htmlPath).string();
  std::string out = "--print-to-pdf=" + std::filesystem::absolute(pdfPath).string();
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-pdf-header-footer",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   out,
                                   url};
  // Chromium runs its sandbox only for a user other than root.
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  // argv points into the strings of `args`, so `args` must be complete by here and outlive the
  // spawn; posix_spawn needs the closing null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_RDWR, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, and on failure there is no child to wait for, so
  // the wait below runs only on 0.
  int error = posix_spawn(&pid, chromium.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (error == 0) {
    // A signal can interrupt the wait; without the retry the child would be left unreaped and its
    // exit status unknown.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  // An exit status of 0 is not enough: the PDF must exist as well. The error_code overload keeps
  // exists() from throwing on a file system error.
  if (error != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !std::filesystem::exists(pdfPath, ignored)) {
    throw Failure("Chromium could not print " + htmlPath + " to " + pdfPath, kExitFailed);
  }
}

}  // namespace cli
