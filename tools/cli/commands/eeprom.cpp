// eeprom dump, write and restore. A line can corrupt, cut or delay a reply, so calibration
// memory is only ever changed toward values read twice alike: each byte that a command keeps,
// backs up or verifies is read until two reads agree. Every change is preceded by a backup of
// the bytes it changes (with the unit's serial number, model code and first address in a small
// header) and followed by a read-back of the byte written and of the byte after it, which each
// write carries along from the library's own single read.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>

#include "command_line/numbers.h"
#include "commands/commands.h"
#include "line/interrupt.h"
#include "output/printable.h"
#include "output/progress.h"
#include "platform/output_file.h"
#include "platform/platform.h"
#include "tqsense_wire.h"

namespace cli {
namespace {

constexpr uint32_t kSerialBytes = 8;
constexpr uint32_t kLineBytes = 16;
constexpr uint32_t kImageLimit = 0x10000;  // a backup covers calibration memory at most once
constexpr double kSecondsPerRead = 0.003;  // one request and its reply at 115200 baud
constexpr int kBackupNames = 100;
constexpr size_t kAgreeingReads = 2;
constexpr size_t kReadTries = 4;    // reads of one byte in which two must agree
constexpr int kFailedRequests = 2;  // failed read requests of one byte before giving up
const char kBackupMagic[] = "tqsense-backup 1\n";

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  return formatted(pattern, args...);
}

uint32_t wrap(uint32_t address) {
  return address % kMemoryBytes;
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) text += format(text.empty() ? "0x%02X" : ", 0x%02X", b);
  return text;
}

// Letters and digits of the serial number; anything else, which could change the path, as '_'.
std::string fileSafe(const std::string& serial) {
  std::string safe;
  for (char c : serial) safe += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return safe;
}

// A backup or an image file: the bytes from `first` on and, for a backup, the unit it was read
// from.
struct Image {
  uint32_t first = 0;
  std::vector<uint8_t> bytes;
  bool isBackup = false;
  std::vector<uint8_t> serial;  // backup: the unit's serial number
  uint32_t model = 0;           // backup: its model code
};

std::string serialHex(const uint8_t* serial) {
  std::string text;
  for (uint32_t i = 0; i < kSerialBytes; ++i) text += format("%02X", serial[i]);
  return text;
}

std::vector<uint8_t> backupBytes(const Image& image, const DeviceInfo& info) {
  std::string header = std::string(kBackupMagic) + "serial " + serialHex(info.serialNumber) + " " +
                       serialText(info) + "\nmodel " + std::to_string(info.modelCode) + "\n" +
                       format("first 0x%04X\ncount %zu\n\n", image.first, image.bytes.size());
  std::vector<uint8_t> file(header.begin(), header.end());
  file.insert(file.end(), image.bytes.begin(), image.bytes.end());
  return file;
}

// The header lines of a backup, each checked; throws UsageError naming the line.
Image parseBackup(const std::string& path, const std::vector<uint8_t>& file) {
  Image image;
  image.isBackup = true;
  size_t at = sizeof kBackupMagic - 1;
  auto bad = [&](const std::string& why) {
    return UsageError(path + " is not a readable tqsense backup: " + why);
  };
  std::optional<uint32_t> first, count;
  bool serial = false, model = false;
  for (;;) {
    auto end = std::find(file.begin() + static_cast<std::ptrdiff_t>(at), file.end(), '\n');
    if (end == file.end()) throw bad("its header does not end");
    std::string line(file.begin() + static_cast<std::ptrdiff_t>(at), end);
    at = static_cast<size_t>(end - file.begin()) + 1;
    if (line.empty()) break;
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "serial" && value.size() == 2 * kSerialBytes &&
        value.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
      for (uint32_t i = 0; i < kSerialBytes; ++i) {
        image.serial.push_back(
            static_cast<uint8_t>(std::stoul(value.substr(2 * i, 2), nullptr, 16)));
      }
      serial = true;
    } else if (key == "model") {
      image.model = parseInteger(value, 0, 0xFFFF, "the backup's model code");
      model = true;
    } else if (key == "first") {
      first = parseInteger(value, 0, kMemoryBytes - 1, "the backup's first address");
    } else if (key == "count") {
      count = parseInteger(value, 1, kImageLimit, "the backup's byte count");
    } else {
      throw bad("the header line '" + line + "' is not understood");
    }
  }
  if (!serial || !model || !first || !count) throw bad("its header lacks a field");
  image.first = *first;
  image.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
  if (image.bytes.size() != *count) {
    throw bad(format("its header announces %u bytes, and %zu follow", *count, image.bytes.size()));
  }
  return image;
}

// The file, read before the instrument was started: a backup with its header, or raw bytes.
Image readImage(const EepromSettings& e) {
  const std::vector<uint8_t>& file = e.image;
  bool backup = file.size() >= sizeof kBackupMagic - 1 &&
                std::equal(kBackupMagic, kBackupMagic + sizeof kBackupMagic - 1, file.begin());
  Image image;
  if (backup) {
    image = parseBackup(e.file, file);
    if (e.atGiven && e.address != image.first) {
      throw UsageError(
          format("%s is a backup of the bytes from 0x%04X on: give no --at, or that "
                 "address",
                 e.file.c_str(), image.first));
    }
  } else {
    image.first = e.address;
    image.bytes = file;
  }
  if (image.bytes.empty() || image.bytes.size() > kImageLimit) {
    throw UsageError(format("%s holds %zu bytes; an image holds 1 to %u", e.file.c_str(),
                            image.bytes.size(), kImageLimit));
  }
  return image;
}

// One run of a command that reads and perhaps changes calibration memory.
class Eeprom {
 public:
  Eeprom(const EepromSettings& e, const DeviceInfo& info, Report& report)
      : e_(e), info_(info), report_(report) {}

  void dump();
  void write();
  void restore();

 private:
  // One read request; nullopt when it failed in a way that a second request may mend (no reply,
  // a cut or malformed one), with the reason in `why`. Throws when the line is gone.
  std::optional<uint8_t> readOnce(uint32_t address, std::string& why) {
    uint8_t value = 0;
    beginCall();
    uint8_t result = TQ_ReadEEPROM(static_cast<uint16_t>(address), &value);
    if (result == 1) return value;
    std::string what = format("reading calibration memory at 0x%04X", address);
    if (result == 2) fail(what + " failed: the library could not obtain its buffer", failCode());
    why = outcomeOf(result).message;
    LineFault::Kind kind = lineFault().kind;
    if (kind != LineFault::kNone && kind != LineFault::kSilent) {
      fail(what + " failed: " + why, failCode());
    }
    return std::nullopt;
  }

  // Reads until two reads agree; a line that keeps failing or disagreeing ends the command.
  uint8_t readAgreed(uint32_t address) {
    std::vector<uint8_t> seen;
    int failures = 0;
    std::string why;
    while (seen.size() < kReadTries) {
      std::optional<uint8_t> value = readOnce(address, why);
      if (!value) {
        if (++failures < kFailedRequests) continue;
        fail(format("reading calibration memory at 0x%04X failed: ", address) + why, failCode());
      }
      if (std::count(seen.begin(), seen.end(), *value) + 1 >=
          static_cast<std::ptrdiff_t>(kAgreeingReads)) {
        return *value;
      }
      seen.push_back(*value);
    }
    fail(format("calibration memory at 0x%04X read as %s: no two reads agree", address,
                hexBytes(seen).c_str()),
         kExitMemory);
  }

  std::vector<uint8_t> readAgreedRange(uint32_t first, uint32_t count, const std::string& label) {
    std::vector<uint8_t> bytes;
    ProgressScope progress(label, count * kSecondsPerRead * kAgreeingReads);
    for (uint32_t i = 0; i < count; ++i) {
      bytes.push_back(readAgreed(wrap(first + i)));
      Progress::tick();
    }
    return bytes;
  }

  // A single read, for the listing on the screen; it changes nothing and is not reused.
  uint8_t readListed(uint32_t address) {
    uint8_t value = 0;
    beginCall();
    uint8_t result = TQ_ReadEEPROM(static_cast<uint16_t>(address), &value);
    std::string what = format("reading calibration memory at 0x%04X", address);
    if (result == 2) fail(what + " failed: the library could not obtain its buffer", kExitFailed);
    check(result, what);
    return value;
  }

  int failCode() const { return wroteAny_ ? kExitMemory : kExitFailed; }

  // What memory may hold now, for every failure message.
  [[noreturn]] void fail(const std::string& why, int code) {
    std::string after = !wroteAny_
                            ? "; nothing was written"
                            : "; calibration memory may not be as intended" +
                                  (backup_.empty() ? std::string() : ": the backup is " + backup_);
    throw Failure(why + after, code);
  }

  // The results go out as they are made: a closed pipe or a full disk ends the command between
  // two bytes, never in the middle of one.
  void emit(Json reading) {
    report_.reading(std::move(reading));
    checkOutput();
  }

  void checkOutput() {
    if (int error = outputError()) {
      fail(outputFailure(error), failCode());
    }
  }

  std::string backupFolder() const {
    return e_.backupDir.empty() ? defaultBackupFolder() : e_.backupDir;
  }

  std::string backupName(const std::string& folder, int attempt) const {
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    std::string name = "tqsense-" + fileSafe(serialText(info_)) + "-" + stamp;
    if (attempt > 0) name += "-" + std::to_string(attempt);
    return folder + "/" + name + ".bin";
  }

  // Saves the bytes a command will change, as they are now; nothing is written before that.
  void saveBackup(const Image& image) {
    std::vector<uint8_t> file = backupBytes(image, info_);
    std::string folder;
    try {
      folder = backupFolder();
      std::error_code made;
      std::filesystem::create_directories(folder, made);
      if (made) {
        throw std::runtime_error("cannot create the folder " + printable(folder) + ": " +
                                 made.message());
      }
      for (int attempt = 0; attempt < kBackupNames && backup_.empty(); ++attempt) {
        std::string path = backupName(folder, attempt);
        if (writeNewFile(path, file)) backup_ = path;
      }
    } catch (const std::runtime_error& error) {
      fail(std::string("the backup could not be saved: ") + error.what(), kExitFailed);
    }
    if (backup_.empty()) fail("no free backup file name in " + printable(folder), kExitFailed);
    report_.fact("backup", backup_);
    checkOutput();
  }

  // One guarded write (the library carries the byte after it along), then both read back.
  // `nextWant` is what the byte after it must hold, read twice alike beforehand.
  void writeVerified(uint32_t address, uint8_t value, uint8_t nextWant) {
    interrupt::Defer finishThisByte;
    uint32_t next = wrap(address + 1);
    std::string what = format("writing 0x%02X at 0x%04X", value, address);
    beginCall();
    uint8_t result = TQ_WriteEEPROM(static_cast<uint16_t>(address), value);
    if (result == 2)
      fail(what + " failed: the library could not read the byte after it", failCode());
    Outcome outcome = outcomeOf(result);
    if (result != 1 && !writeFrameSent()) {
      fail(what + " failed before the write went out: " + outcome.message, failCode());
    }
    wroteAny_ = true;
    uint8_t now = readAgreed(address);
    uint8_t nextNow = readAgreed(next);
    if (result != 1) {
      report_.warning(
          format("the reply to the write at 0x%04X was lost (%s); read back, "
                 "0x%04X holds 0x%02X and 0x%04X holds 0x%02X",
                 address, outcome.message.c_str(), address, now, next, nextNow));
    }
    if (nextNow != nextWant) putBack(next, nextWant, nextNow);
    if (now != value) {
      fail(format("0x%04X holds 0x%02X after writing 0x%02X", address, now, value), kExitMemory);
    }
  }

  // The byte after a write changed: the library carried a value it read wrong. It is written
  // back toward what two reads agreed on before, and the byte after it checked in turn.
  void putBack(uint32_t address, uint8_t want, uint8_t found) {
    report_.warning(
        format("0x%04X, the byte after the one written, changed from 0x%02X to "
               "0x%02X (the write carried a byte read wrong on the line): writing "
               "it back",
               address, want, found));
    uint32_t next = wrap(address + 1);
    uint8_t nextBefore = readAgreed(next);
    beginCall();
    uint8_t result = TQ_WriteEEPROM(static_cast<uint16_t>(address), want);
    uint8_t now = readAgreed(address);
    uint8_t nextNow = readAgreed(next);
    if (now != want || nextNow != nextBefore) {
      fail(format("0x%04X could not be put back%s: it holds 0x%02X, not 0x%02X, and 0x%04X holds "
                  "0x%02X (it held 0x%02X)",
                  address, result == 1 ? "" : " (the write failed)", now, want, next, nextNow,
                  nextBefore),
           kExitMemory);
    }
  }

  // Stops between two bytes once interrupted.
  void stopIfAsked(uint32_t done, size_t total) {
    if (!interrupt::requested()) return;
    Json fact;
    fact["file"] = e_.file;
    fact["stopped_after"] = done;
    fact["of"] = total;
    report_.fact("restore", fact);
    fail(format("stopped by %s after %u of %zu bytes, each written and verified",
                interrupt::signalName().c_str(), done, total),
         kExitMemory);
  }

  void checkUnit(const Image& image) const {
    std::string theirs, ours = serialText(info_) + format(" (model %u)", info_.modelCode);
    if (image.isBackup) {
      bool same = image.model == info_.modelCode &&
                  std::equal(image.serial.begin(), image.serial.end(), info_.serialNumber);
      if (same) return;
      std::string text;
      for (uint8_t b : image.serial) text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '?';
      theirs = "a backup of " + text + format(" (model %u)", image.model);
    } else {
      // An image that holds the serial number says whose it is.
      for (uint32_t i = 0; i < kSerialBytes; ++i) {
        uint32_t offset = wrap(tqwire::kSerialNumberAddress + i + kMemoryBytes - image.first);
        if (offset >= image.bytes.size()) return;
        if (image.bytes[offset] != info_.serialNumber[i])
          theirs = "an image of another serial number";
      }
      if (theirs.empty()) return;
    }
    if (e_.otherUnit) return;
    throw UsageError(e_.file + " is " + theirs + "; this unit is " + ours +
                     ": add --other-unit to write it anyway; nothing was written");
  }

  const EepromSettings& e_;
  const DeviceInfo& info_;
  Report& report_;
  bool wroteAny_ = false;
  std::string backup_;
};

void Eeprom::dump() {
  if (!e_.file.empty()) {
    // A file is an image for a later restore: every byte read twice alike.
    std::vector<uint8_t> bytes =
        readAgreedRange(e_.address, e_.count, "reading calibration memory");
    bool created = false;
    try {
      created = writeNewFile(e_.file, bytes);
    } catch (const std::runtime_error& error) {
      throw Failure(error.what(), kExitFailed);
    }
    if (!created) throw Failure(e_.file + " exists; give a new file name", kExitUsage);
    Json r;
    r["file"] = e_.file;
    r["first"] = e_.address;
    r["count"] = e_.count;
    emit(r);
    return;
  }
  ProgressScope progress("reading calibration memory", e_.count * kSecondsPerRead);
  for (uint32_t line = 0; line < e_.count; line += kLineBytes) {
    std::string hex;
    for (uint32_t i = line; i < std::min(e_.count, line + kLineBytes); ++i) {
      hex += format(hex.empty() ? "%02X" : " %02X", readListed(e_.address + i));
      Progress::tick();
    }
    Json r;
    r["address"] = e_.address + line;
    r["bytes"] = hex;
    emit(r);
  }
}

void Eeprom::write() {
  uint32_t a = e_.address;
  uint32_t next = wrap(a + 1);
  uint8_t value = static_cast<uint8_t>(e_.value);
  uint8_t before = readAgreed(a);
  uint8_t nextBefore = readAgreed(next);
  Json r;
  r["address"] = a;
  r["value"] = e_.value;
  r["before"] = before;
  r["next_address"] = next;
  r["next_value"] = nextBefore;
  if (e_.dryRun) {
    r["dry_run"] = true;
    emit(r);
    return;
  }
  Image backup;
  backup.first = a;
  backup.bytes = {before, nextBefore};
  saveBackup(backup);
  writeVerified(a, value, nextBefore);
  emit(r);
}

void Eeprom::restore() {
  Image image = readImage(e_);
  checkUnit(image);
  uint32_t count = static_cast<uint32_t>(image.bytes.size());
  std::vector<uint8_t> current =
      readAgreedRange(image.first, count, "reading the memory to restore");
  std::vector<uint32_t> differing;
  for (uint32_t i = 0; i < count; ++i) {
    if (current[i] != image.bytes[i]) differing.push_back(i);
  }
  for (uint32_t i : differing) {
    if (writeTouchesCalibration(wrap(image.first + i)) && !e_.force) {
      throw UsageError(
          format("%s would change the calibration region (first at 0x%04X, addresses "
                 "0 to 511): add --force to restore it; nothing was written",
                 e_.file.c_str(), wrap(image.first + i)));
    }
  }
  if (!differing.empty()) {
    // The backup runs from the first byte to change to the byte after the last one, which the
    // last write carries along; when the bytes to change span the whole memory, that byte is
    // the first one, already in the backup.
    uint32_t lo = differing.front(), hi = differing.back();
    bool whole = count == kMemoryBytes;
    uint8_t afterLast = hi + 1 < count ? current[hi + 1]
                        : whole        ? current[0]
                                       : readAgreed(wrap(image.first + hi + 1));
    Image backup;
    backup.first = wrap(image.first + lo);
    backup.bytes.assign(current.begin() + lo, current.begin() + hi + 1);
    if (backup.bytes.size() < kMemoryBytes) backup.bytes.push_back(afterLast);
    if (!e_.dryRun) saveBackup(backup);
    // What each byte holds as the writes go on: a write carries the byte after it along, and
    // in a whole-memory image the byte after the last is the first, written already.
    std::vector<uint8_t> holds = current;
    for (size_t k = 0; k < differing.size(); ++k) {
      uint32_t i = differing[k];
      uint32_t a = wrap(image.first + i);
      if (!e_.dryRun) {
        stopIfAsked(static_cast<uint32_t>(k), differing.size());
        uint8_t nextWant = i + 1 < count ? holds[i + 1] : whole ? holds[0] : afterLast;
        writeVerified(a, image.bytes[i], nextWant);
        holds[i] = image.bytes[i];
      }
      Json r;
      r["address"] = a;
      r["before"] = current[i];
      r["value"] = image.bytes[i];
      if (e_.dryRun) r["dry_run"] = true;
      emit(r);
    }
  }
  Json fact;
  fact["file"] = e_.file;
  fact["first"] = image.first;
  fact["bytes"] = count;
  fact["changed"] = differing.size();
  if (e_.dryRun) {
    fact["dry_run"] = true;
    report_.fact("restore", fact);
    return;
  }
  std::vector<uint8_t> now = readAgreedRange(image.first, count, "verifying the restored memory");
  for (uint32_t i = 0; i < count; ++i) {
    if (now[i] != image.bytes[i]) {
      fail(format("after the restore 0x%04X holds 0x%02X, not 0x%02X", wrap(image.first + i),
                  now[i], image.bytes[i]),
           kExitMemory);
    }
  }
  report_.fact("restore", fact);
}

}  // namespace

void runEepromDump(const Plan& plan, const Instrument& instrument, Report& report) {
  Eeprom(plan.eeprom, instrument.device(), report).dump();
}

void runEepromWrite(const Plan& plan, const Instrument& instrument, Report& report) {
  Eeprom(plan.eeprom, instrument.device(), report).write();
}

void runEepromRestore(const Plan& plan, const Instrument& instrument, Report& report) {
  Eeprom(plan.eeprom, instrument.device(), report).restore();
}

}  // namespace cli
