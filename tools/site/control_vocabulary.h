#pragma once
// The engine's one command vocabulary and its two readers: what each command writes and which
// status word confirms it (control_request.h), the command line's words (control_words.h) and the
// JSON of the page and MQTT (control_json.h), with set-points read by the same strict rules on
// every face (set_point.h).
#include "tools/site/control_json.h"
#include "tools/site/control_request.h"
#include "tools/site/control_words.h"
#include "tools/site/set_point.h"
