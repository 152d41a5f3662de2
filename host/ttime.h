#pragma once
#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

#include "host_api.h"

// The host's calendar time in the 7-byte layout of a record time stamp.
#pragma pack(push, 1)
struct ttime {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(ttime) == 7, "a time stamp is 7 bytes");

HOST_API ttime get_ttime(const boost::posix_time::ptime& t);
