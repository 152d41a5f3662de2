// velmora-host control: one command through DeviceIoControl, its write carried to the unit, and
// the status word read back.
#include <cstdint>
#include <iostream>
#include <vector>

#include "device/control_codes.h"
#include "host/runtime/driver.h"
#include "tools/runner/commands.h"
#include "tools/site/control_vocabulary.h"
#include "tools/runner/session.h"

namespace runner {

namespace {

// The codes that hand out the document find it built from a cycle, as on a running host.
int read_the_unit(Session& session) {
  SPModbus& device = session.device();
  session.sink().begin_cycle();
  device.RefreshStatus();
  const DriveResult result = Driver(device, session.line()).run();
  if (session.sink().handed_over()) return 0;
  session.line().print(std::cerr);
  return fail(1, std::string("the unit did not answer the cycle before the document (") +
                     to_string(result.last_status) + "); " + session.failure_hint());
}

}  // namespace

int run_control(const Options& o) {
  site::ControlRequest request;
  std::string error;
  if (!site::parse_control(o.args, request, error)) return fail(2, error);
  Session session;
  if (const int rc = session.open(o, Session::kLine)) return rc;
  SPModbus& device = session.device();
  if (request.reads_document) {
    if (const int rc = read_the_unit(session)) return rc;
  }

  std::vector<uint8_t> out(256 * 1024);
  int out_length = 0;
  const int rc = device.DeviceIoControl(
      request.code, request.input.empty() ? nullptr : request.input.data(),
      static_cast<int>(request.input.size()), out.data(), static_cast<int>(out.size()),
      out_length);
  const bool issued = device.has_request();
  DriveResult result;
  if (issued) result = Driver(device, session.line()).run();
  const bool answered = issued && result.requests > 0 && result.errors == 0;

  if (request.code == velmora::code_number(velmora::Code::document_text)) {
    // The document instead of the status word: nothing was written.
    session.line().print(std::cerr);
    if (rc != 0 || out_length <= 0 || out_length > static_cast<int>(out.size()))
      return fail(1, "code " + std::to_string(request.code) + " returned " + std::to_string(rc) +
                         " and no document");
    const std::string document(reinterpret_cast<const char*>(out.data()),
                               static_cast<size_t>(out_length));
    std::cout << document << (document.back() == '\n' ? "" : "\n") << std::flush;
    return 0;
  }

  int32_t status = velmora::status::unknown;
  int status_length = 0;
  device.DeviceIoControl(velmora::code_number(velmora::Code::status), nullptr, 0, &status,
                         sizeof status, status_length);
  std::cout << "status " << status << std::endl;
  session.line().print(std::cerr);

  if (!request.writes) {
    if (rc != 0) return fail(1, "code " + std::to_string(request.code) + " returned " +
                                    std::to_string(rc));
    return 0;
  }
  if (!issued)
    return fail(1, rc == -1 ? "the plug-in refused the command (it returned -1): check its input"
                            : "the command wrote nothing: check the signal id (and appSetting.b_mode "
                              "for switch)");
  if (!answered)
    return fail(1, std::string("the unit did not answer the write (") +
                       to_string(result.last_status) + "); " + session.failure_hint());
  if (status != request.confirmed_status)
    return fail(1, "the unit did not confirm the write: its echo differs from the value written");
  std::cerr << "velmora-host: the unit confirmed the write" << std::endl;
  return 0;
}

}  // namespace runner
