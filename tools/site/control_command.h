#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The one command type, from every face's reader (the command line's words, the page's and MQTT's
// JSON) to the unit's line: what DeviceIoControl takes, what confirms it, who asked and where the
// answer goes. The vocabulary (control_request.h) fills the request; the face adds its unit, its
// id, its expiry and its answer; the line carries it as it is.
namespace site {

struct ControlOutcome {
  bool accepted = false;  // the plug-in issued a write
  bool answered = false;  // the unit answered it
  bool confirmed = false; // its echo matched
  int status = -1;        // the control status word
  std::string reason;     // one line when not confirmed, written by the line alone
  bool carried = false;   // DeviceIoControl was called with it (else refused before: see reason)
  int rc = 0;             // what DeviceIoControl returned
  std::string link_status = "ok";  // how the write (or the cycle before it) fared on the line
  bool cycle_failed = false;       // the cycle a document code needs did not complete
  std::string output;     // the code's output bytes (the document, for 801)
};

struct ControlCommand {
  using Done = std::function<void(const ControlOutcome&)>;

  ControlCommand() = default;
  // A command for `unit` with the vocabulary's write and confirmation for `code`.
  ControlCommand(std::string unit, std::string label, int code, std::vector<uint8_t> input);

  std::string unit;            // the unit's name in the site
  // The request, as the vocabulary reads it.
  int code = 0;                // the DeviceIoControl code
  std::vector<uint8_t> input;  // 16-bit words in host byte order, or text
  bool writes = false;         // the code issues a register write that the unit must confirm
  int confirmed_status = 0;    // the status word once the unit has confirmed it
  // The code answers from the document (801, 803): the unit's cycle runs first, as on a host
  // that has been polling.
  bool reads_document = false;
  std::string label;           // what a person asked for, e.g. "return-temp 24.5"
  // The face's own: the name its answer carries (MQTT's "id", the page's), until when it is worth
  // carrying (unset: always), and where its answer goes. `done` runs once, on the line's thread
  // once the command has been carried or refused there, or not at all when the gate refuses it at
  // once (submit() returns false).
  std::string id;
  std::optional<std::chrono::system_clock::time_point> expires;
  Done done;
};

// Where outputs send commands: queued to the unit's line and run after the request under way.
class ControlGate {
 public:
  virtual ~ControlGate() = default;
  // False (with a reason) when the unit is unknown or the site is stopping; the command's done
  // is not called then.
  virtual bool submit(ControlCommand command, std::string& error) = 0;
};

}  // namespace site
