// ports on Windows: the COM ports the system knows (QueryDosDevice), with the device behind each.
#include <windows.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "output/printable.h"

namespace cli {

void runPorts(Report& report) {
  int found = 0;
  std::vector<char> target(1024);
  for (int n = 1; n <= 256; ++n) {
    std::string name = "COM" + std::to_string(n);
    if (QueryDosDeviceA(name.c_str(), target.data(), static_cast<DWORD>(target.size())) == 0) {
      continue;
    }
    Json port;
    port["path"] = name;
    port["device"] = printable(target.data());
    report.reading(port);
    ++found;
  }
  Json fact;
  fact["count"] = found;
  report.fact("ports", fact);
}

}  // namespace cli
