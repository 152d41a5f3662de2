#pragma once
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/velmora.h"
#include "host/runtime/driver.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scripted_link.h"

// A device wired to a recording host and an in-memory unit.
// A wall clock standing still at one second, for the device's clock seam: two cycles stamped by
// it land in the same second, and data ages are exact.
inline boost::posix_time::ptime fixed_clock() {
  return boost::posix_time::ptime(boost::gregorian::date(2024, 6, 11),
                                  boost::posix_time::time_duration(8, 5, 9));
}

struct DeviceFixture {
  Velmora device;
  RecordingSink sink;
  ScriptedLink unit;
  Driver driver{device, unit};

  DeviceFixture() { device.set_sink(&sink); }

  // One polling cycle: RefreshStatus, then the driver until the device is done.
  DriveResult cycle() {
    device.RefreshStatus();
    return driver.run();
  }

  const uint8_t* record() const { return reinterpret_cast<const uint8_t*>(&device.data_); }
  std::vector<uint8_t> record_bytes() const { return {record(), record() + 839}; }
  uint16_t word(int offset) const { return velmora::word_at(record(), offset); }

  // Runs f with standard output captured; returns what it printed.
  template <typename F>
  static std::string stdout_of(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
};

// A record image with every byte set from a pattern, as a cache would hold it.
inline std::vector<uint8_t> patterned_record(uint8_t seed) {
  std::vector<uint8_t> image(839);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(seed + i * 7);
  return image;
}
