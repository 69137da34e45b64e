// libtqsense.so as a Linux host meets it with the instrument on USB: loaded with dlopen, started
// with TQ_Startup, over real libusb and the usbdevfs calls it makes, which umockdev hands to the
// simulated instrument (usb_instrument.h). On the real clock: a request that gets no answer costs
// its 5 s time-out. Run under umockdev-wrapper.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "library_exports.h"
#include "tqsense/tqsense.h"
#include "usb_instrument.h"

namespace {

using Clock = std::chrono::steady_clock;
using usbtest::Exports;
using usbtest::InEndpoint;
using usbtest::loadExports;
using usbtest::UsbFault;
using usbtest::UsbIds;
using usbtest::UsbInstrument;

constexpr UsbIds kPrimaryIds{0xf0c5, 0x7401};
constexpr UsbIds kSecondaryIds{0xf0c5, 0x7402};
constexpr const char* kBothObjects = "f0c5:7401,secondary=f0c5:7402";

const Exports& tq() {
  static const Exports exports = [] {
    Exports loaded;
    std::string error = loadExports(TQSENSE_SHARED_LIBRARY, loaded);
    if (!error.empty()) ADD_FAILURE() << error;
    return loaded;
  }();
  return exports;
}

// A result with the code it left, as the host sees them.
struct Outcome {
  uint8_t result;
  uint32_t code;
  uint8_t isSystem;
  bool operator==(const Outcome& o) const {
    return result == o.result && code == o.code && isSystem == o.isSystem;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{result " << int{o.result} << ", code 0x" << std::hex << o.code << std::dec
             << ", system " << int{o.isSystem} << "}";
}

Outcome outcome(uint8_t result) {
  uint8_t isSystem = 0;
  uint32_t code = tq().detailedError(&isSystem);
  return {result, code, isSystem};
}

constexpr Outcome kSuccess{1, 0, 0};
Outcome systemFailure(uint32_t code) {
  return {0, code, 1};
}

uint32_t bits(float value) {
  uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

// What a host gets from one session: start-up, the refresh rate and one X, Y, Z.
struct Session {
  Outcome startup{};
  DeviceInfo info{};
  Outcome rate{};
  uint32_t rateBits = 0;
  Outcome xyz{};
  uint32_t xyzBits[3] = {};
};

Session runSession(const std::function<uint8_t(DeviceInfo*)>& start) {
  Session s;
  s.startup = outcome(start(&s.info));
  float rate = 0;
  s.rate = outcome(tq().refreshRate(&rate));
  s.rateBits = bits(rate);
  float x = 0, y = 0, z = 0;
  s.xyz = outcome(tq().xyz(20, &x, &y, &z));
  s.xyzBits[0] = bits(x);
  s.xyzBits[1] = bits(y);
  s.xyzBits[2] = bits(z);
  tq().shutdown();
  return s;
}

tqsim::Options exact() {
  tqsim::Options options;
  options.noise = tqsim::Noise::kOff;
  return options;
}

class UsbLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr)
        << "run the tests under umockdev-wrapper";
    testbed_ = umockdev_testbed_new();
    setenv("TQSENSE_USB", kBothObjects, 1);
  }
  void TearDown() override {
    tq().shutdown();
    devices_.clear();
    simulators_.clear();
    if (testbed_ != nullptr) g_object_unref(testbed_);
  }

  // A simulated instrument of `preset` on USB with these IDs, as device `address` of bus 1.
  UsbInstrument& plugIn(UsbIds ids = kPrimaryIds, const std::string& preset = "steady-white",
                        InEndpoint endpoint = InEndpoint::kBulk, int address = 2) {
    simulators_.push_back(tqsim::Simulator::create(preset, exact()));
    devices_.push_back(
        std::make_unique<UsbInstrument>(testbed_, *simulators_.back(), ids, address, endpoint));
    return *devices_.back();
  }

  UMockdevTestbed* testbed_ = nullptr;
  std::vector<std::unique_ptr<tqsim::Simulator>> simulators_;
  std::vector<std::unique_ptr<UsbInstrument>> devices_;
};

// Over USB a host gets, bit for bit, what it gets over the serial link from the same instrument.
struct ParityCase {
  const char* preset;
  InEndpoint endpoint;
};

void PrintTo(const ParityCase& c, std::ostream* out) {
  *out << c.preset << (c.endpoint == InEndpoint::kBulk ? " bulk" : " interrupt");
}

class UsbParityTest : public UsbLinkTest, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(UsbParityTest, StartupRateAndXyzMatchTheSerialLinkBitForBit) {
  plugIn(kPrimaryIds, GetParam().preset, GetParam().endpoint);
  Session usb = runSession([](DeviceInfo* info) { return tq().startup(info); });

  auto serialSim = tqsim::Simulator::create(GetParam().preset, exact());
  Session serial = runSession(
      [&](DeviceInfo* info) { return tq().startupComm(info, serialSim->serialCallbacks()); });

  EXPECT_EQ(usb.startup, kSuccess);
  EXPECT_EQ(usb.info.modelCode, 0x302);
  EXPECT_EQ(usb.startup, serial.startup);
  EXPECT_EQ(std::memcmp(&usb.info, &serial.info, sizeof usb.info), 0);
  EXPECT_EQ(usb.rate, serial.rate);
  EXPECT_EQ(usb.rateBits, serial.rateBits);
  EXPECT_EQ(usb.xyz, kSuccess);
  EXPECT_EQ(usb.xyz, serial.xyz);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(usb.xyzBits[i], serial.xyzBits[i]) << "XYZ"[i];
}

INSTANTIATE_TEST_SUITE_P(Presets, UsbParityTest,
                         ::testing::Values(ParityCase{"steady-white", InEndpoint::kBulk},
                                           ParityCase{"modulated-120", InEndpoint::kBulk},
                                           ParityCase{"dim-grey-modulated", InEndpoint::kInterrupt},
                                           ParityCase{"pwm-240", InEndpoint::kInterrupt}));

long msSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

uint8_t freeRunning() {
  uint32_t counts[8], ticks[8];
  return tq().readings(1000, counts, ticks, 1);
}

// Each fault of the simulator, and of the USB side, as the host meets it over USB.
enum class Call { kStartup, kFreeRunning };

struct FaultCase {
  const char* name;
  std::function<void(UsbInstrument&)> inject;
  Call call;
  Outcome expected;
  long atLeastMs;  // the time-outs the call waited out
  long atMostMs;
};

void simulatorFault(UsbInstrument& device, tqsim::Fault fault, uint8_t request,
                    uint32_t argument = 0) {
  device.withSimulator([&](tqsim::Simulator& sim) { sim.injectFault(fault, request, argument); });
}

const FaultCase kFaultCases[] = {
    // No answer to a control request: its time-out, then the second attempt answers.
    {"StatusWithheld",
     [](UsbInstrument& d) { simulatorFault(d, tqsim::Fault::kWithhold, tqsim::CMD_GET_STATUS); },
     Call::kStartup, kSuccess, 5000, 9000},
    // No reply packet: both attempts of the read run out (5 s and the driver's allowance each),
    // then the retry rule sends the measurement again.
    {"MeasurementWithheld",
     [](UsbInstrument& d) { simulatorFault(d, tqsim::Fault::kWithhold, tqsim::CMD_MEASURE); },
     Call::kFreeRunning, kSuccess, 10500, 14000},
    // Only the first reply packet: both attempts of the second read run out (5 s each), and the
    // measurement is sent again.
    {"PacketsCutShort",
     [](UsbInstrument& d) { simulatorFault(d, tqsim::Fault::kCutShort, tqsim::CMD_MEASURE); },
     Call::kFreeRunning, kSuccess, 10000, 14000},
    {"ControlLate",
     [](UsbInstrument& d) { simulatorFault(d, tqsim::Fault::kLate, tqsim::CMD_GET_STATUS, 400); },
     Call::kStartup, kSuccess, 900, 4000},
    {"MeasurementLate",
     [](UsbInstrument& d) { simulatorFault(d, tqsim::Fault::kLate, tqsim::CMD_MEASURE, 400); },
     Call::kFreeRunning, kSuccess, 400, 3000},
    {"LastPacketShort",
     [](UsbInstrument& d) { simulatorFault(d, tqsim::Fault::kWrongSize, tqsim::CMD_MEASURE); },
     Call::kFreeRunning, Outcome{0, ERR_BAD_REPLY, 0}, 0, 3000},
    {"Status1",
     [](UsbInstrument& d) { simulatorFault(d, tqsim::Fault::kStatus1, tqsim::CMD_MEASURE); },
     Call::kFreeRunning, Outcome{0, WARN_DEVICE_STATUS_1, 0}, 0, 3000},
    // A stall completes the request with failure: EPIPE, and no second attempt.
    {"ControlStall", [](UsbInstrument& d) { d.inject(UsbFault::kStallControl); },
     Call::kFreeRunning, systemFailure(EPIPE), 0, 3000},
    {"InEndpointStall", [](UsbInstrument& d) { d.inject(UsbFault::kStallIn); }, Call::kFreeRunning,
     systemFailure(EPIPE), 0, 3000},
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class UsbFaultTest : public UsbLinkTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UsbFaultTest, EndsAsTheDriverLinkRulesSay) {
  UsbInstrument& device = plugIn();
  const FaultCase& c = GetParam();
  DeviceInfo info;
  if (c.call == Call::kFreeRunning) {
    ASSERT_EQ(outcome(tq().startup(&info)), kSuccess);
  }
  c.inject(device);
  Clock::time_point start = Clock::now();
  Outcome got = outcome(c.call == Call::kStartup ? tq().startup(&info) : freeRunning());
  long took = msSince(start);
  EXPECT_EQ(got, c.expected);
  EXPECT_GE(took, c.atLeastMs);
  EXPECT_LE(took, c.atMostMs);
  // The link is sound afterwards: a stalled IN endpoint was cleared, and the next request works.
  EXPECT_EQ(outcome(freeRunning()), kSuccess);
  EXPECT_EQ(device.clearedHalts(),
            c.call == Call::kFreeRunning && std::strcmp(c.name, "InEndpointStall") == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, UsbFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UsbLinkTest, ADevicePulledMidMeasurementFailsWithEnodevAndStartsAgainWhenPluggedBack) {
  UsbInstrument& device = plugIn();
  DeviceInfo info;
  ASSERT_EQ(outcome(tq().startup(&info)), kSuccess);
  device.inject(UsbFault::kPullAtRead);
  EXPECT_EQ(outcome(freeRunning()), systemFailure(ENODEV));
  device.pull();
  EXPECT_EQ(outcome(freeRunning()), systemFailure(ENODEV));
  tq().shutdown();
  EXPECT_EQ(outcome(tq().startup(&info)), systemFailure(ENOENT));  // 2: no such device
  tq().shutdown();

  device.plug();
  EXPECT_EQ(outcome(tq().startup(&info)), kSuccess);
  EXPECT_EQ(outcome(freeRunning()), kSuccess);
}

TEST_F(UsbLinkTest, AKernelDriverBoundToTheInterfaceIsDetachedAndGivenBackAtShutdown) {
  UsbInstrument& device = plugIn();
  device.bindKernelDriver("vendor_hid");
  DeviceInfo info;
  ASSERT_EQ(outcome(tq().startup(&info)), kSuccess);
  EXPECT_EQ(device.kernelDriver(), "");
  EXPECT_TRUE(device.claimed());
  tq().shutdown();
  EXPECT_FALSE(device.claimed());
  EXPECT_EQ(device.kernelDriver(), "vendor_hid");
}

TEST_F(UsbLinkTest, AnInterfaceThatAnotherProgramHoldsFailsWithEbusyUntilItIsFree) {
  UsbInstrument& device = plugIn();
  device.claimElsewhere(true);
  DeviceInfo info{};
  DeviceInfo untouched{};
  EXPECT_EQ(outcome(tq().startup(&info)), systemFailure(EBUSY));
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
  tq().shutdown();
  device.claimElsewhere(false);
  EXPECT_EQ(outcome(tq().startup(&info)), kSuccess);
}

// The primary and the secondary device object are the two IDs of TQSENSE_USB.
struct ObjectCase {
  bool primary;
  bool secondary;
  Outcome expected;
  uint16_t modelCode;
};

void PrintTo(const ObjectCase& c, std::ostream* out) {
  *out << (c.primary ? (c.secondary ? "both" : "primary") : (c.secondary ? "secondary" : "none"));
}

class UsbDeviceObjectTest : public UsbLinkTest, public ::testing::WithParamInterface<ObjectCase> {};

TEST_P(UsbDeviceObjectTest, OpensThePrimaryFirstThenTheSecondary) {
  if (GetParam().primary) plugIn(kPrimaryIds, "steady-white", InEndpoint::kBulk, 2);
  if (GetParam().secondary) plugIn(kSecondaryIds, "steady-white", InEndpoint::kBulk, 3);
  DeviceInfo info{};
  EXPECT_EQ(outcome(tq().startup(&info)), GetParam().expected);
  EXPECT_EQ(info.modelCode, GetParam().modelCode);
  if (GetParam().expected.result == 1) {
    EXPECT_EQ(outcome(freeRunning()), kSuccess);
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, UsbDeviceObjectTest,
                         ::testing::Values(ObjectCase{true, false, kSuccess, 0x302},
                                           ObjectCase{false, true, kSuccess, 0x301},
                                           ObjectCase{true, true, kSuccess, 0x302},
                                           ObjectCase{false, false, systemFailure(ENOENT), 0}));

// TQSENSE_USB as users write it.
struct SettingCase {
  const char* value;  // nullptr: not set
  Outcome expected;
};

void PrintTo(const SettingCase& c, std::ostream* out) {
  *out << (c.value == nullptr ? "unset" : "\"" + std::string(c.value) + "\"");
}

class UsbSettingTest : public UsbLinkTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(UsbSettingTest, NamesTheDeviceOrSaysWhyNone) {
  plugIn();
  if (GetParam().value == nullptr) {
    unsetenv("TQSENSE_USB");
  } else {
    setenv("TQSENSE_USB", GetParam().value, 1);
  }
  DeviceInfo info;
  EXPECT_EQ(outcome(tq().startup(&info)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UsbSettingTest,
    ::testing::Values(SettingCase{nullptr, systemFailure(ENOENT)},
                      SettingCase{"f0c5:7401", kSuccess}, SettingCase{"F0C5:7401", kSuccess},
                      SettingCase{"f0c5:7499,secondary=f0c5:7401", kSuccess},
                      SettingCase{"f0c5:7499", systemFailure(ENOENT)},
                      SettingCase{"", systemFailure(EINVAL)},
                      SettingCase{"0xf0c5:0x7401", systemFailure(EINVAL)},
                      SettingCase{"f0c5:74010", systemFailure(EINVAL)},
                      SettingCase{"f0c5:7401,", systemFailure(EINVAL)},
                      SettingCase{"f0c5:7401,secondary=", systemFailure(EINVAL)},
                      SettingCase{"f0c5:7401 ", systemFailure(EINVAL)}));

// A device node that the user may not write (root's, 0644, as without the udev rule) is refused,
// and start-up says so with EACCES.
TEST_F(UsbLinkTest, ADeviceTheUserMayNotOpenFailsWithEacces) {
  plugIn();
  setenv("TQSENSE_USB", "f0c5:7401", 1);
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
  tq();  // loaded before the user changes
  // umockdev's handler would serve anyone: without it the node is a plain file of root's, 0644.
  ASSERT_TRUE(umockdev_testbed_detach_ioctl(testbed_, "/dev/bus/usb/001/002", nullptr));
  // The testbed is root's own: others may read it, as they may read /sys and /dev, and make the
  // socket of the udev monitor that libusb opens in its root.
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  namespace fs = std::filesystem;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) {
      fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::add);
    } else if (entry.is_socket()) {
      fs::permissions(entry.path(), fs::perms::others_write, fs::perm_options::add);
    }
  }
  fs::permissions(root, fs::perms::others_all, fs::perm_options::add);
  g_free(root);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    DeviceInfo info;
    Outcome o = outcome(tq().startup(&info));
    _exit(o.result == 0 && o.isSystem == 1 ? static_cast<int>(o.code) : 101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EACCES);
}

// Without libusb the library still loads, and start-up finds no device: system code 2. The test
// runs itself again in a mount namespace where libusb's file is empty.
TEST_F(UsbLinkTest, WithoutLibusbStartupFailsWithCode2) {
  if (std::getenv("TQSENSE_TEST_LIBUSB_HIDDEN") != nullptr) {
    ASSERT_EQ(dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
    plugIn();
    DeviceInfo info;
    EXPECT_EQ(outcome(tq().startup(&info)), systemFailure(2));
    return;
  }
  void* usbLibrary = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(usbLibrary, nullptr);
  Dl_info where{};
  ASSERT_NE(dladdr(dlsym(usbLibrary, "libusb_init"), &where), 0);
  std::string path = where.dli_fname;
  dlclose(usbLibrary);
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace";
  std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  char exe[4096];
  ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(77);
    }
    setenv("TQSENSE_TEST_LIBUSB_HIDDEN", "1", 1);
    execl(exe, exe, "--gtest_filter=UsbLinkTest.WithoutLibusbStartupFailsWithCode2",
          static_cast<char*>(nullptr));
    _exit(78);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs a command, standard error with standard output.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

std::string cli(const std::string& arguments) {
  return run(std::string(TQSENSE_CLI) + " " + arguments);
}

// tqsense-cli --usb measures over USB what the library's own host measures; it names the IDs it
// used and says what to do when the link cannot be used.
TEST_F(UsbLinkTest, TheCliMeasuresOverUsbWithTheIdsOfUsb) {
  unsetenv("TQSENSE_USB");
  plugIn(kPrimaryIds, "modulated-120");
  nlohmann::json doc = nlohmann::json::parse(cli("--usb f0c5:7401 --json xyz 20"));
  devices_.clear();
  simulators_.clear();
  plugIn(kPrimaryIds, "modulated-120");
  setenv("TQSENSE_USB", "f0c5:7401", 1);
  Session host = runSession([](DeviceInfo* info) { return tq().startup(info); });

  EXPECT_EQ(doc["status"], "ok") << doc.dump();
  EXPECT_EQ(doc["link"], (nlohmann::json{{"kind", "usb"}, {"ids", "f0c5:7401"}}));
  const nlohmann::json& reading = doc["readings"].at(0);
  const char* names[] = {"X", "Y", "Z"};
  for (int i = 0; i < 3; ++i) {
    float printed = reading[names[i]].get<float>();
    EXPECT_EQ(bits(printed), host.xyzBits[i]) << names[i];
  }
}

struct CliRefusalCase {
  const char* name;
  const char* setting;  // TQSENSE_USB, nullptr for none
  const char* arguments;
  bool busy;
  int exitCode;
  const char* says;
};

const CliRefusalCase kCliRefusals[] = {
    {"NoIds", nullptr, "info", false, 3, "no instrument on USB named: give --usb VID:PID"},
    {"NotPluggedIn", nullptr, "--usb f0c5:7499 info", false, 3,
     "no instrument on USB with the IDs of TQSENSE_USB"},
    {"Busy", nullptr, "--usb f0c5:7401 info", true, 3,
     "another program holds the instrument's USB interface"},
    {"MalformedSetting", "f0c5", "--usb info", false, 2, "TQSENSE_USB is not VID:PID"},
    {"MalformedOption", nullptr, "--usb f0c5/7401 info", false, 2,
     "--usb takes VID:PID or VID:PID,secondary=VID:PID in hex"},
    {"WithPort", nullptr, "--usb --port /dev/null info", false, 2,
     "--usb is the driver link over USB"},
};

void PrintTo(const CliRefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class UsbCliRefusalTest : public UsbLinkTest,
                          public ::testing::WithParamInterface<CliRefusalCase> {};

TEST_P(UsbCliRefusalTest, SaysWhatToDoAndExitsWithTheLinksStatus) {
  const CliRefusalCase& c = GetParam();
  plugIn().claimElsewhere(c.busy);
  if (c.setting == nullptr) {
    unsetenv("TQSENSE_USB");
  } else {
    setenv("TQSENSE_USB", c.setting, 1);
  }
  std::string output = run(std::string(TQSENSE_CLI) + " " + c.arguments + "; echo \"exit $?\"");
  EXPECT_NE(output.find(c.says), std::string::npos) << output;
  EXPECT_NE(output.find("exit " + std::to_string(c.exitCode)), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Cli, UsbCliRefusalTest, ::testing::ValuesIn(kCliRefusals),
                         [](const ::testing::TestParamInfo<CliRefusalCase>& info) {
                           return std::string(info.param.name);
                         });

// tqsense-cli ports lists the devices that may be the instrument: a vendor-specific interface
// with an IN endpoint of 8-byte packets, bulk or interrupt; not a device of another kind.
TEST_F(UsbLinkTest, PortsListsTheUsbCandidatesWithTheirIds) {
  setenv("TQSENSE_USB", "f0c5:7402", 1);
  plugIn(kPrimaryIds, "steady-white", InEndpoint::kBulk, 2);
  plugIn(kSecondaryIds, "steady-white", InEndpoint::kInterrupt, 3);
  // A storage device: interface class 8, bulk endpoints of 512 bytes.
  ASSERT_TRUE(umockdev_testbed_add_from_string(
      testbed_,
      "P: /devices/pci0000:00/0000:00:14.0/usb1/1-4\nN: bus/usb/001/004\nE: SUBSYSTEM=usb\n"
      "E: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/004\nA: busnum=1\\n\n"
      "A: devnum=4\\n\nA: idVendor=0781\\n\nA: idProduct=5567\\n\nA: dev=189:3\\n\n"
      "H: descriptors="
      "12010002000000408107675500010000000109022000010100803209040000020806500007058102000200070502"
      "02000200\n",
      nullptr));
  // A candidate whose product string would clear the screen, as a device may report it.
  ASSERT_TRUE(umockdev_testbed_add_from_string(
      testbed_,
      "P: /devices/pci0000:00/0000:00:14.0/usb1/1-5\nN: bus/usb/001/005\nE: SUBSYSTEM=usb\n"
      "E: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/005\nA: busnum=1\\n\n"
      "A: devnum=5\\n\nA: idVendor=f0c5\\n\nA: idProduct=7403\\n\nA: dev=189:4\\n\n"
      "A: product=clear\x1b[2J\\n\n"
      "H: descriptors=12010002000000400000000000000000000109021900010100803209040000"
      "01FF00000007058102080000\n",
      nullptr));
  nlohmann::json doc = nlohmann::json::parse(cli("--json ports"));
  ASSERT_EQ(doc["status"], "ok") << doc.dump();
  const nlohmann::json& found = doc["usb_candidates"];
  ASSERT_EQ(found.size(), 3u) << found.dump();
  for (const nlohmann::json& d : found) {
    if (d["ids"] == "f0c5:7403") {
      EXPECT_EQ(d["product"], "clear\\x1B[2J");
      continue;
    }
    bool interrupt = d["ids"] == "f0c5:7402";
    EXPECT_EQ(d["ids"], interrupt ? "f0c5:7402" : "f0c5:7401");
    EXPECT_EQ(d["node"], interrupt ? "/dev/bus/usb/001/003" : "/dev/bus/usb/001/002");
    EXPECT_EQ(d["endpoint"], "0x81");
    EXPECT_EQ(d["endpoint_type"], interrupt ? "interrupt" : "bulk");
    EXPECT_EQ(d["named_by_tqsense_usb"], interrupt);
  }
  std::string text = cli("ports");
  EXPECT_NE(text.find("USB f0c5:7401 /dev/bus/usb/001/002 tqsense simulated colorimeter\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("try --usb f0c5:7401\n"), std::string::npos) << text;
  EXPECT_NE(text.find("try --usb f0c5:7402 (TQSENSE_USB names it)"), std::string::npos) << text;
  EXPECT_EQ(text.find("0781"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// The Python package opens the instrument with no serial port: over USB, with the values of the
// library's own host; and tells a user without TQSENSE_USB what to set.
std::string runPython() {
  return run(std::string("/usr/bin/python3 ") + TQSENSE_PYTHON_HOST);
}

TEST_F(UsbLinkTest, ThePythonPackageOpensTheInstrumentOnUsbWithNoSerialPort) {
  if (std::string(TQSENSE_PYTHON_PACKAGE).empty()) GTEST_SKIP() << "no Python package built";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the interpreter cannot load a library built with AddressSanitizer";
#endif
  setenv("PYTHONPATH", TQSENSE_PYTHON_PACKAGE, 1);
  plugIn(kPrimaryIds, "modulated-white");
  std::string python = runPython();

  devices_.clear();  // the same instrument afresh, for the library's own host
  simulators_.clear();
  plugIn(kPrimaryIds, "modulated-white");
  Session host = runSession([](DeviceInfo* info) { return tq().startup(info); });
  ASSERT_EQ(host.xyz, kSuccess);
  char serial[17];
  for (int i = 0; i < 8; ++i) std::snprintf(serial + 2 * i, 3, "%02x", host.info.serialNumber[i]);
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "{\"model_code\": 770, \"serial_number\": \"%s\", \"rate\": %u, \"xyz\": [%u, %u, "
                "%u]}\n",
                serial, host.rateBits, host.xyzBits[0], host.xyzBits[1], host.xyzBits[2]);
  EXPECT_EQ(python, expected);

  unsetenv("TQSENSE_USB");
  std::string refused = runPython();
  EXPECT_NE(refused.find("\"code\": 2, \"is_system\": true"), std::string::npos) << refused;
  EXPECT_NE(refused.find("TQSENSE_USB=VID:PID"), std::string::npos) << refused;
}

}  // namespace
