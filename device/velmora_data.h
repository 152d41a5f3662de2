#pragma once
#include <cstddef>

#include "host/ttime.h"
#include "signals/record.h"

// The record as the device fills it: the host's time stamp is copied byte for byte into the
// record's own time field, so the two layouts must agree field by field.
static_assert(sizeof(ttime) == sizeof(velmora::RecordTime), "host stamp and record time size");
static_assert(offsetof(ttime, year) == offsetof(velmora::RecordTime, year) &&
                  offsetof(ttime, month) == offsetof(velmora::RecordTime, month) &&
                  offsetof(ttime, day) == offsetof(velmora::RecordTime, day) &&
                  offsetof(ttime, hour) == offsetof(velmora::RecordTime, hour) &&
                  offsetof(ttime, minute) == offsetof(velmora::RecordTime, minute) &&
                  offsetof(ttime, second) == offsetof(velmora::RecordTime, second),
              "host stamp and record time fields");
