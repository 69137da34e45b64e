// The eeprom commands' care for calibration memory: each byte kept, backed up or verified is read
// until two reads agree (at most four reads, at most two failed ones), every write is read back
// with the byte after it, which the write carries along, and a restore ends by reading every
// byte again. The simulated instrument in this process holds the memory; between it and the
// library a line answers chosen reads with chosen values or with a short reply, and makes chosen
// writes not take. One start-up for all cases; each case takes milliseconds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command_line/numbers.h"
#include "commands/commands.h"
#include "line/line.h"
#include "line/sim_line.h"
#include "output/exit_codes.h"
#include "recording_report.h"
#include "tqsense_wire.h"

namespace {

using cli::Failure;
using cli::LineFault;

constexpr int kShort = -1;  // a reply a byte short, which the library takes for a bad reply

// The simulator's line, but for the reads and writes a case scripts.
class ScriptedLine : public cli::Line {
 public:
  explicit ScriptedLine(std::unique_ptr<cli::Line> inner) : inner_(std::move(inner)) {}

  std::map<uint16_t, std::deque<int>> reads;  // by address: the values its next reads return
  std::set<uint16_t> stuck;                   // writes there are answered but do not take
  std::map<uint16_t, int> readsOf;            // reads asked for, by address
  int writes = 0;                             // writes asked for

  void discardInput() override {
    pending_.clear();
    inner_->discardInput();
  }

  LineFault readByte(uint8_t* byte, double timeoutSeconds) override {
    if (pending_.empty()) return inner_->readByte(byte, timeoutSeconds);
    *byte = pending_.front();
    pending_.pop_front();
    return {};
  }

  LineFault write(const uint8_t* bytes, size_t count) override {
    if (count >= 12 && bytes[0] == tqwire::kOpenRequest1 && bytes[1] == tqwire::kOpenRequest2) {
      uint8_t code = bytes[3];
      auto address =
          static_cast<uint16_t>((bytes[4] | bytes[5] << 8) - tqwire::kSerialAddressOffset);
      uint16_t length = static_cast<uint16_t>(bytes[8] | bytes[9] << 8);
      if (code == tqwire::CMD_EEPROM_READ) {
        ++readsOf[address];
        std::deque<int>& script = reads[address];
        if (!script.empty()) {
          int next = script.front();
          script.pop_front();
          std::vector<uint8_t> data(length, 0x5A);
          if (next == kShort) {
            data.pop_back();
          } else {
            data[0] = static_cast<uint8_t>(next);
          }
          answer(bytes, data);
          return {};
        }
      } else if (code == tqwire::CMD_EEPROM_WRITE) {
        ++writes;
        if (stuck.count(address) != 0) {
          answer(bytes, {});
          return {};
        }
      }
    }
    return inner_->write(bytes, count);
  }

 private:
  // A reply frame to the request, as the instrument makes it.
  void answer(const uint8_t* request, const std::vector<uint8_t>& data) {
    auto n = static_cast<uint16_t>(data.size());
    pending_ = {tqwire::kOpenReply1,
                tqwire::kOpenReply2,
                request[3],
                0,
                request[4],
                request[5],
                request[6],
                request[7],
                static_cast<uint8_t>(n),
                static_cast<uint8_t>(n >> 8)};
    pending_.insert(pending_.end(), data.begin(), data.end());
    pending_.push_back(tqwire::kCloseReply1);
    pending_.push_back(tqwire::kCloseReply2);
  }

  std::unique_ptr<cli::Line> inner_;
  std::deque<uint8_t> pending_;
};

constexpr uint16_t kAt = 0x0800;  // outside the calibration region
// What memory holds around kAt in every case: nothing like the erased 0xFF.
const std::vector<uint8_t> kMemory = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

class EepromCommands : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cli::LinkChoice link;
    link.simPreset = "steady-white";
    instrument_ = new cli::Instrument(link);
    cli_test::RecordingReport report("info");
    instrument_->start(report);
  }
  static void TearDownTestSuite() {
    delete instrument_;
    instrument_ = nullptr;
  }

  void SetUp() override {
    sim_ = const_cast<tqsim::Simulator*>(instrument_->simulator());
    for (size_t i = 0; i < kMemory.size(); ++i) sim_->setMemory(kAt + i, kMemory[i]);
    // The library keeps the callbacks of its start-up; from here on they reach this line.
    line_ = std::make_unique<ScriptedLine>(cli::simulatorLine(*sim_));
    cli::attachLine(*line_, "");
    // A folder of this case's own: CTest runs the cases side by side.
    std::string name = (std::filesystem::temp_directory_path() / "tqsense-eeprom-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    folder_ = name;
    plan_.eeprom = cli::EepromSettings{};
    plan_.eeprom.backupDir = (folder_ / "backups").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  uint8_t memory(uint16_t address) const { return sim_->memory(address); }

  // eeprom dump --out of `count` bytes from `first`: the bytes as they were agreed on.
  std::vector<uint8_t> dump(uint16_t first, uint32_t count) {
    plan_.command = "eeprom-dump";
    plan_.eeprom.address = first;
    plan_.eeprom.count = count;
    plan_.eeprom.file = (folder_ / "dump.bin").string();
    cli::runEepromDump(plan_, *instrument_, report_);
    std::ifstream in(plan_.eeprom.file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  void write(uint16_t address, uint8_t value) {
    plan_.command = "eeprom-write";
    plan_.eeprom.address = address;
    plan_.eeprom.value = value;
    cli::runEepromWrite(plan_, *instrument_, report_);
  }

  void restore(const std::vector<uint8_t>& image, uint16_t first) {
    plan_.command = "eeprom-restore";
    plan_.eeprom.file = "image.bin";
    plan_.eeprom.image = image;
    plan_.eeprom.address = first;
    plan_.eeprom.atGiven = true;
    cli::runEepromRestore(plan_, *instrument_, report_);
  }

  std::vector<uint8_t> backupBytes() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(plan_.eeprom.backupDir))
      files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return {};
    std::ifstream in(files[0], std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    size_t body = text.find("\n\n");
    return {text.begin() + static_cast<std::ptrdiff_t>(body + 2), text.end()};
  }

  static cli::Instrument* instrument_;
  tqsim::Simulator* sim_ = nullptr;
  std::unique_ptr<ScriptedLine> line_;
  std::filesystem::path folder_;
  cli::Plan plan_;
  cli_test::RecordingReport report_{"eeprom"};
};

cli::Instrument* EepromCommands::instrument_ = nullptr;

// What the reads of one byte return, and what comes of them.
struct AgreeCase {
  const char* name;
  std::vector<int> reads;
  int expected;  // the byte kept, or -1 for a failure
  int exitCode;  // of the failure
  const char* message;
  int readsMade;
};

class ReadUntilAgree : public EepromCommands, public testing::WithParamInterface<AgreeCase> {};

TEST_P(ReadUntilAgree, KeepsTheFirstValueReadTwice) {
  const AgreeCase& c = GetParam();
  line_->reads[kAt].assign(c.reads.begin(), c.reads.end());
  if (c.expected >= 0) {
    EXPECT_EQ(dump(kAt, 1), std::vector<uint8_t>{static_cast<uint8_t>(c.expected)});
  } else {
    try {
      dump(kAt, 1);
      ADD_FAILURE() << "the dump did not fail";
    } catch (const Failure& e) {
      EXPECT_EQ(e.exitCode, c.exitCode);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("nothing was written"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(plan_.eeprom.file));
  }
  EXPECT_EQ(line_->readsOf[kAt], c.readsMade);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadUntilAgree,
    testing::Values(AgreeCase{"two_alike", {0x11, 0x11}, 0x11, 0, "", 2},
                    AgreeCase{"a_b_a", {0x11, 0x12, 0x11}, 0x11, 0, "", 3},
                    AgreeCase{"b_a_a", {0x12, 0x11, 0x11}, 0x11, 0, "", 3},
                    AgreeCase{"a_b_c_a", {0x11, 0x12, 0x13, 0x11}, 0x11, 0, "", 4},
                    AgreeCase{"a_b_c_d",
                              {0x11, 0x12, 0x13, 0x14, 0x11},
                              -1,
                              cli::kExitMemory,
                              "0x0800 read as 0x11, 0x12, 0x13, 0x14: no two reads agree",
                              4},
                    AgreeCase{"short_a_a", {kShort, 0x11, 0x11}, 0x11, 0, "", 3},
                    AgreeCase{"a_short_a", {0x11, kShort, 0x11}, 0x11, 0, "", 3},
                    AgreeCase{"short_short",
                              {kShort, kShort, 0x11, 0x11},
                              -1,
                              cli::kExitFailed,
                              "reading calibration memory at 0x0800 failed: ",
                              2},
                    AgreeCase{"short_a_short",
                              {kShort, 0x11, kShort, 0x11},
                              -1,
                              cli::kExitFailed,
                              "reading calibration memory at 0x0800 failed: ",
                              3}),
    [](const testing::TestParamInfo<AgreeCase>& info) { return std::string(info.param.name); });

TEST_F(EepromCommands, DumpKeepsEveryByteAsTheMemoryHoldsIt) {
  EXPECT_EQ(dump(kAt, static_cast<uint32_t>(kMemory.size())), kMemory);
}

TEST_F(EepromCommands, WriteBacksUpTheByteAndTheOneAfterItThenChecksBoth) {
  write(kAt, 0x99);
  EXPECT_EQ(memory(kAt), 0x99);
  EXPECT_EQ(memory(kAt + 1), 0x22);
  EXPECT_EQ(backupBytes(), (std::vector<uint8_t>{0x11, 0x22}));
  EXPECT_EQ(line_->writes, 1);
  // Two reads before and two after, of the byte and of the one after it; the library reads the
  // byte after it once more for the write itself.
  EXPECT_EQ(line_->readsOf[kAt], 4);
  EXPECT_EQ(line_->readsOf[kAt + 1], 5);
  EXPECT_TRUE(report_.warnings().empty());
}

TEST_F(EepromCommands, WriteThatDoesNotTakeFailsWithTheMemoryStatus) {
  line_->stuck.insert(kAt);
  try {
    write(kAt, 0x99);
    ADD_FAILURE() << "the write did not fail";
  } catch (const Failure& e) {
    EXPECT_EQ(e.exitCode, cli::kExitMemory);
    EXPECT_NE(std::string(e.what()).find("0x0800 holds 0x11 after writing 0x99"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("the backup is "), std::string::npos) << e.what();
  }
  EXPECT_EQ(memory(kAt), 0x11);
  EXPECT_EQ(backupBytes(), (std::vector<uint8_t>{0x11, 0x22}));
}

// The library's own single read of the byte after the one written came back wrong, and the
// write carried that value there: it is written back to what two reads agreed on before.
TEST_F(EepromCommands, WriteThatCarriedAWrongNeighbourPutsItBack) {
  line_->reads[kAt + 1] = {0x22, 0x22, 0x7E};
  write(kAt, 0x99);
  EXPECT_EQ(memory(kAt), 0x99);
  EXPECT_EQ(memory(kAt + 1), 0x22);
  EXPECT_EQ(memory(kAt + 2), 0x33);
  EXPECT_EQ(line_->writes, 2);
  ASSERT_EQ(report_.warnings().size(), 1u);
  EXPECT_NE(report_.warnings()[0].find("0x0801, the byte after the one written, changed from "
                                       "0x22 to 0x7E"),
            std::string::npos)
      << report_.warnings()[0];
}

TEST_F(EepromCommands, RestoreWritesTheBytesThatDifferAndVerifiesAll) {
  std::vector<uint8_t> image = {0x11, 0xA2, 0x33, 0xA4};
  restore(image, kAt);
  EXPECT_EQ(dump(kAt, 6), (std::vector<uint8_t>{0x11, 0xA2, 0x33, 0xA4, 0x55, 0x66}));
  EXPECT_EQ(line_->writes, 2);
  // From the first byte that changes to the byte after the last one, which its write carries.
  EXPECT_EQ(backupBytes(), (std::vector<uint8_t>{0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(report_.facts.at("restore")["changed"], 2);
}

// The byte after the image's last one, which the last write carries, is read until two reads
// agree before; a wrong value carried there is put back.
TEST_F(EepromCommands, RestoreKeepsTheByteAfterTheLast) {
  line_->reads[kAt + 4] = {0x55, 0x55, 0x7E};
  restore({0x11, 0x22, 0x33, 0xA4}, kAt);
  EXPECT_EQ(memory(kAt + 3), 0xA4);
  EXPECT_EQ(memory(kAt + 4), 0x55);
  EXPECT_EQ(backupBytes(), (std::vector<uint8_t>{0x44, 0x55}));
  EXPECT_EQ(report_.warnings().size(), 1u);
}

// Every byte of the image is read again at the end: one that no longer holds its value fails the
// restore, though each write was read back.
TEST_F(EepromCommands, RestoreFailsWhenTheFinalReadingDiffers) {
  // Two agreeing reads before the restore, then two in the final verification.
  line_->reads[kAt] = {0x11, 0x11, 0x10, 0x10};
  try {
    restore({0x11, 0xA2}, kAt);
    ADD_FAILURE() << "the restore did not fail";
  } catch (const Failure& e) {
    EXPECT_EQ(e.exitCode, cli::kExitMemory);
    EXPECT_NE(std::string(e.what()).find("after the restore 0x0800 holds 0x10, not 0x11"),
              std::string::npos)
        << e.what();
  }
}

// An image is checked against the unit before anything is read or written: a backup of another
// unit, or an image whose serial number bytes are another's, needs --other-unit.
TEST_F(EepromCommands, RestoreOfAnotherUnitsImageNeedsOtherUnit) {
  auto refusal = [&](const std::vector<uint8_t>& image, uint16_t first) {
    try {
      restore(image, first);
    } catch (const cli::UsageError& e) {
      return std::string(e.what());
    }
    return std::string("no refusal");
  };
  // A backup of another unit of the same model.
  std::string header = "tqsense-backup 1\nserial 5451533939393939 TQS99999\nmodel " +
                       std::to_string(instrument_->device().modelCode) +
                       "\nfirst 0x0800\ncount 2\n\n";
  std::vector<uint8_t> backup(header.begin(), header.end());
  backup.insert(backup.end(), {0xA1, 0xA2});
  plan_.eeprom.atGiven = false;
  EXPECT_NE(refusal(backup, kAt).find("image.bin is a backup of TQS99999"), std::string::npos);
  // An image that holds another serial number, even in one byte of it.
  plan_.eeprom.force = true;
  std::vector<uint8_t> serial(instrument_->device().serialNumber,
                              instrument_->device().serialNumber + 8);
  serial[7] ^= 1;
  EXPECT_NE(refusal(serial, tqwire::kSerialNumberAddress)
                .find("image.bin is an image of another "
                      "serial number"),
            std::string::npos);
  EXPECT_EQ(line_->writes, 0);
  EXPECT_EQ(memory(kAt), 0x11);

  plan_.eeprom.otherUnit = true;
  restore(backup, kAt);
  EXPECT_EQ(memory(kAt), 0xA1);
  EXPECT_EQ(memory(kAt + 1), 0xA2);
}

}  // namespace
