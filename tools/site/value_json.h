#pragma once
#include <string>

#include <json/json.h>

#include "tools/site/signal_catalog.h"

// The one form of a signal's value that every face writes: a status point's text, an analogue
// number at the point's own precision (energy counters and whole-unit points as whole numbers),
// an alarm point as true or false. A reading that is not a finite number is null.
namespace site {

Json::Value value_json(const SignalInfo& signal, const SignalValue& value);

// The number a face shows for an analogue or alarm point (alarms 1 or 0), rounded to the
// point's precision; NaN for a status point or a reading that is not finite.
double value_number(const SignalInfo& signal, const SignalValue& value);

// The value as text with exactly the point's decimals ("24.4", "1203", "1" for a raised alarm),
// a status point's text, or "" when there is none: for faces that write numbers themselves
// (metrics, SNMP).
std::string value_text(const SignalInfo& signal, const SignalValue& value);

// The decimals a point is shown with: 0, 1 or 2.
int value_decimals(const SignalInfo& signal);

}  // namespace site
