// The simulated instrument as a device object of the kernel stand-in (non-Windows builds), so
// that TQ_Startup reaches it through the driver link. Measurement replies come as 8-byte bulk
// packets, the first one after the measurement time on the stand-in's clock.
#pragma once

#include "standin/driver_model.h"
#include "tqsim/simulator.h"

namespace tqsim {

enum class DeviceObject { kPrimary, kSecondary };

class StandinDevice : public standin::DriverModel {
 public:
  explicit StandinDevice(Simulator& simulator);
  ~StandinDevice() override;  // removes the device objects it installed
  StandinDevice(const StandinDevice&) = delete;
  StandinDevice& operator=(const StandinDevice&) = delete;

  // Makes the device object's name open onto this instrument. Call after standin::reset().
  void install(DeviceObject object);

  standin::IoCompletion handle(const standin::IoRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tqsim
