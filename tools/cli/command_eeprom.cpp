// eeprom dump, write and restore. Every change is preceded by a backup of the calibration region
// (addresses 0 to 511) and followed by a read-back of the byte written and of the byte after it,
// which each write carries along: a late reply on the line can make the library rewrite that
// neighbour with a wrong value, and only reading it back shows it.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "commands.h"
#include "numbers.h"
#include "platform.h"
#include "progress.h"

namespace cli {
namespace {

// One past the highest 16-bit address. Addresses are held in uint32_t, so 0xFFFF + 1 stays
// distinct until after() wraps it.
constexpr uint32_t kMemoryBytes = 0x10000;
constexpr uint32_t kRegionBytes = 512;
constexpr uint32_t kLineBytes = 16;
constexpr double kSecondsPerRead = 0.003;  // one request and its reply at 115200 baud
// Attempts run from 0 to 99, and attempt 0 uses the plain name without a number.
constexpr int kBackupNames = 100;

// The arguments are passed on by value to a printf-style pattern, so a std::string goes in as
// c_str(), as runRestore does with the file name.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  return formatted(pattern, args...);
}

// Wraps at the top of memory: after(0x01FF) is 0x0200, but after(0xFFFF) is 0.
uint32_t after(uint32_t address) {
  return (address + 1) % kMemoryBytes;
}

bool inRegion(uint32_t address) {
  return address < kRegionBytes || address == kMemoryBytes - 1;  // 0xFFFF rewrites address 0
}

// Returns only a byte that was read successfully; a failed read throws. Result 2 gets its own
// message here, before check() deals with the other results.
uint8_t readByte(uint32_t address) {
  uint8_t value = 0;
  beginCall();
  uint8_t result = TQ_ReadEEPROM(static_cast<uint16_t>(address), &value);
  std::string what = format("reading calibration memory at 0x%04X", address);
  if (result == 2) throw Failure(what + " failed: the library could not obtain its buffer", 1);
  check(result, what);
  return value;
}

// Reads one byte per request, so 512 bytes are estimated at 512 * 0.003 = 1.536 s. readByte
// narrows each address to 16 bits, so first + count must not exceed 0x10000 or the range continues
// at address 0.
std::vector<uint8_t> readRange(uint32_t first, uint32_t count, const std::string& label) {
  std::vector<uint8_t> bytes;
  ProgressScope progress(label, count * kSecondsPerRead);
  for (uint32_t i = 0; i < count; ++i) {
    bytes.push_back(readByte(first + i));
    Progress::tick();
  }
  return bytes;
}

// Letters and digits of the serial number; anything else, which could change the path, as '_'.
std::string fileSafe(const std::string& serial) {
  std::string safe;
  // The cast matters because isalnum is undefined for negative char values other than EOF.
  for (char c : serial) safe += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return safe;
}

// The time has a resolution of one second, so two backups of one instrument can meet on the same
// name; the attempt number then keeps them apart, as in "-1" for the second try.
std::string backupName(const EepromSettings& e, const DeviceInfo& info, int attempt) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  std::string name = "tqsense-" + fileSafe(serialText(info)) + "-" + stamp;
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return e.backupDir + "/" + name + ".bin";
}

// Reads the calibration region and saves it in a new file; nothing is written before that.
std::vector<uint8_t> saveBackup(const EepromSettings& e, const DeviceInfo& info, Report& report) {
  // The whole region is in memory before a file is created, so a failed read leaves no partial
  // backup. This read stands outside the try block and its failures keep their own message.
  std::vector<uint8_t> region = readRange(0, kRegionBytes, "backing up the calibration region");
  try {
    for (int attempt = 0; attempt < kBackupNames; ++attempt) {
      std::string path = backupName(e, info, attempt);
      // False means that the name is taken, and the next attempt number is tried; other failures
      // to write arrive as exceptions and end the command.
      if (!writeNewFile(path, region)) continue;
      report.fact("backup", path);
      return region;
    }
  } catch (const std::runtime_error& error) {
    throw Failure(std::string(error.what()) + "; nothing was written to the instrument",
                  kExitFailed);
  }
  throw Failure("no free backup file name in " + e.backupDir + "; nothing was written",
                kExitFailed);
}

// Returns only when the library reports success, which is not yet proof of what the memory holds;
// writeChecked reads it back for that.
void writeByte(uint32_t address, uint8_t value) {
  beginCall();
  uint8_t result = TQ_WriteEEPROM(static_cast<uint16_t>(address), value);
  std::string what = format("writing 0x%02X at 0x%04X", value, address);
  if (result == 2) throw Failure(what + " failed: the library could not read the byte after it", 1);
  Outcome outcome = outcomeOf(result);
  if (outcome.kind == Outcome::kOk) return;
  // After a failed write the byte may hold the old value, the new one or another, so it is read
  // again for the message. If this read fails too, its own error is thrown instead.
  uint8_t now = readByte(address);
  throw Failure(what + " failed: " + outcome.message + format("; the byte now holds 0x%02X", now),
                kExitFailed);
}

// The byte after a write changed: it is written back, and the byte after it checked in turn.
void repairNeighbour(uint32_t address, uint8_t want, uint8_t found, Report& report) {
  report.warning(
      format("0x%04X, the byte after the one written, changed from 0x%02X to 0x%02X "
             "(a late reply on the line?): writing it back",
             address, want, found));
  uint32_t next = after(address);
  // Read before the write below, because that write carries this byte along and could change it.
  // After a write at 0x0010 damaged 0x0011, this is 0x0012.
  uint8_t nextBefore = readByte(next);
  writeByte(address, want);
  uint8_t now = readByte(address);
  uint8_t nextNow = readByte(next);
  // Both bytes must be right. The repair goes no further than this one step: a second damaged
  // neighbour ends the command and leaves the user with the backup.
  if (now != want || nextNow != nextBefore) {
    throw Failure(format("0x%04X could not be put back: it holds 0x%02X, not 0x%02X, and 0x%04X "
                         "holds 0x%02X (it held 0x%02X); see the backup",
                         address, now, want, next, nextNow, nextBefore),
                  kExitMemory);
  }
}

// Writes one byte and checks it and the byte after it; `nextWant` is what that one must hold.
void writeChecked(uint32_t address, uint8_t value, uint8_t nextWant, Report& report) {
  writeByte(address, value);
  uint8_t now = readByte(address);
  uint32_t next = after(address);
  uint8_t nextNow = readByte(next);
  // The neighbour is put right before a mismatch in the written byte is thrown, so that failure
  // does not leave the neighbour damaged as well. If the repair itself fails, its error is the one
  // reported.
  if (nextNow != nextWant) repairNeighbour(next, nextWant, nextNow, report);
  if (now != value) {
    throw Failure(format("0x%04X holds 0x%02X after writing 0x%02X", address, now, value),
                  kExitMemory);
  }
}

void runDump(const EepromSettings& e, Report& report) {
  if (!e.file.empty()) {
    std::vector<uint8_t> bytes = readRange(e.address, e.count, "reading calibration memory");
    bool created = false;
    try {
      created = writeNewFile(e.file, bytes);
    } catch (const std::runtime_error& error) {
      throw Failure(error.what(), kExitFailed);
    }
    // An existing file is never overwritten. The name is tested only when the file is created,
    // after the memory has been read.
    if (!created) throw Failure(e.file + " exists; give a new file name", kExitUsage);
    Json r;
    r["file"] = e.file;
    r["first"] = e.address;
    r["count"] = e.count;
    report.reading(r);
    return;
  }
  ProgressScope progress("reading calibration memory", e.count * kSecondsPerRead);
  // One reading per 16 bytes, the last one shorter: with a count of 20, the first line holds
  // offsets 0 to 15 and the second stops at min(20, 32), giving offsets 16 to 19.
  for (uint32_t line = 0; line < e.count; line += kLineBytes) {
    std::string hex;
    for (uint32_t i = line; i < std::min(e.count, line + kLineBytes); ++i) {
      hex += format(hex.empty() ? "%02X" : " %02X", readByte(e.address + i));
      Progress::tick();
    }
    Json r;
    r["address"] = e.address + line;
    r["bytes"] = hex;
    report.reading(r);
  }
}

void runWrite(const EepromSettings& e, const DeviceInfo& info, Report& report) {
  uint32_t a = e.address;
  uint32_t next = after(a);
  std::vector<uint8_t> region = saveBackup(e, info, report);
  // Inside the region the old values come from the backup just taken, so the report agrees with
  // that file. At address 511 the byte itself comes from the backup and its neighbour, 512, from a
  // fresh read.
  uint8_t before = a < kRegionBytes ? region[a] : readByte(a);
  uint8_t nextBefore = next < kRegionBytes ? region[next] : readByte(next);
  writeChecked(a, static_cast<uint8_t>(e.value), nextBefore, report);
  Json r;
  r["address"] = a;
  r["value"] = e.value;
  r["before"] = before;
  r["next_address"] = next;
  // The earlier value is also the present one here, since writeChecked returns only if the
  // neighbour kept it or was given it back.
  r["next_value"] = nextBefore;
  report.reading(r);
}

void runRestore(const EepromSettings& e, const DeviceInfo& info, Report& report) {
  const std::vector<uint8_t>& image = e.image;
  uint32_t count = static_cast<uint32_t>(image.size());
  std::vector<uint8_t> current = readRange(e.address, count, "reading the memory to restore");
  std::vector<uint32_t> differing;
  for (uint32_t i = 0; i < count; ++i) {
    if (current[i] != image[i]) differing.push_back(i);
  }
  // The whole list is examined before the first write, so a refusal leaves the memory untouched.
  // Bytes in the region that already match the image need no --force.
  for (uint32_t i : differing) {
    if (inRegion(e.address + i) && !e.force) {
      throw UsageError(
          format("%s would change the calibration region (first at 0x%04X, addresses "
                 "0 to 511): add --force to restore it; nothing was written",
                 e.file.c_str(), e.address + i));
    }
  }
  // An image that matches the memory needs no writes and so no backup, but it still goes through
  // the final verification.
  if (!differing.empty()) saveBackup(e, info, report);
  for (uint32_t i : differing) {
    uint32_t a = e.address + i;
    // Writes go upwards, so the next byte of the image has not been restored yet and must still
    // hold its old value, current[i + 1], not image[i + 1]. The byte after the last one lies
    // outside the image and is read just before the write.
    uint8_t nextWant = i + 1 < count ? current[i + 1] : readByte(after(a));
    writeChecked(a, image[i], nextWant, report);
    Json r;
    r["address"] = a;
    r["before"] = current[i];
    r["value"] = image[i];
    report.reading(r);
  }
  // Reads every byte of the range again, including those that were not written, to catch changes
  // that came after the checks of the single writes.
  std::vector<uint8_t> now = readRange(e.address, count, "verifying the restored memory");
  for (uint32_t i = 0; i < count; ++i) {
    if (now[i] != image[i]) {
      throw Failure(format("after the restore 0x%04X holds 0x%02X, not 0x%02X", e.address + i,
                           now[i], image[i]),
                    kExitMemory);
    }
  }
  Json fact;
  fact["file"] = e.file;
  fact["bytes"] = count;
  fact["changed"] = differing.size();
  report.fact("restore", fact);
}

}  // namespace

// Any command other than dump and write ends up in the restore branch, so a new one needs its own
// test above it.
void runEeprom(const Plan& plan, const DeviceInfo& info, Report& report) {
  if (plan.command == "eeprom-dump") {
    runDump(plan.eeprom, report);
  } else if (plan.command == "eeprom-write") {
    runWrite(plan.eeprom, info, report);
  } else {
    runRestore(plan.eeprom, info, report);
  }
}

}  // namespace cli
