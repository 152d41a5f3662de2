#pragma once
#include "host/runtime/link.h"
#include "host/spmodbus.h"

// The host's driver loop for one device: performs the device's outstanding request on the link,
// hands the reply to process_payload (or calls on_error), and goes on while the device issues
// further requests.
struct DriveResult {
  int requests = 0;   // requests performed on the link
  int errors = 0;     // of which failed (on_error called)
  LinkStatus last_status = LinkStatus::ok;
};

class HOST_API Driver {
 public:
  Driver(SPModbus& device, Link& link) : device_(device), link_(link) {}

  // Runs until process_payload returns 0, a request fails, or no request is outstanding. A
  // request the link abandoned for a stop ends the run without the device being told.
  DriveResult run();

  // Performs just the outstanding request; false when there was none.
  bool step(DriveResult& result, int& payload_result);

 private:
  SPModbus& device_;
  Link& link_;
};
