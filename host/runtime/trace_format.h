#pragma once
#include <string>

#include "host/rule_value.h"
#include "host/spmodbus.h"

// The trace line of each call a device makes into the host, as the runner prints it after
// "host: " and as the tests' recording sink keeps it: one formatter, so the two never differ.
namespace trace_format {

HOST_API std::string request(const SPModbus::Request& request);  // modbus_read_bits START COUNT ...
HOST_API std::string open_port();                                // OpenPort
HOST_API std::string reset();                                    // Reset
HOST_API std::string init_setting();                             // InitSetting
HOST_API std::string send_sp(int type, int length);              // SendSP TYPE LENGTH
HOST_API std::string save_history(int length);                   // SaveDeviceHistory LENGTH
// CheckThresholdBool KIND ID1 ID2 NAME1 NAME2 true|false SEQ
HOST_API std::string check_threshold(const rule_value& check);
HOST_API std::string batch_check(size_t count);                  // DoBatchCheckThreshold COUNT
HOST_API std::string device_io_control(int code);                // DeviceIoControl CODE

}  // namespace trace_format

// The trace line of a Modbus request (trace_format::request).
HOST_API std::string describe(const SPModbus::Request& request);
