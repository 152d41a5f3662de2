/*
 * Turns the face's settings into a running server. start() settles the listen address, checks the
 * unit ids, hands one shared UnitImage to the runner and to the Server, and keeps the server only
 * once it is bound. The runner's events fill the image while the server answers from it.
 */
#include "tools/modbus_tcp/face.h"

#include <map>

namespace modbus_tcp {

bool Face::start(const FaceSettings& s, site::SiteRunner& runner, std::string& error) {
  const Json::Value& key = s.site_key;
  std::string listen = s.listen;
  if (listen.empty() && key.isObject() && key["listen"].isString()) listen = key["listen"].asString();
  if (listen.empty()) {
    // A site key without an address, even an empty object, still turns the face on.
    if (key.isNull()) return true;
    listen = "127.0.0.1:502";
  }
  ServerOptions options;
  options.open = s.open;
  options.allow_control = s.allow_control;
  if (!parse_address(listen, options.host, options.port, error)) {
    error = "Modbus TCP: " + error;
    return false;
  }
  std::map<std::string, int> chosen;
  if (key.isObject() && key["unit_ids"].isObject())
    for (const std::string& name : key["unit_ids"].getMemberNames())
      chosen[name] = key["unit_ids"][name].asInt();
  // The ids are discarded: this call is the check that can still stop the start, since UnitImage
  // assigns them again and only logs a failure.
  std::map<int, std::string> ids;
  if (!assign_unit_ids(runner.info(), chosen, ids, error)) {
    error = "modbus_tcp." + error;
    return false;
  }
  auto image = std::make_shared<UnitImage>(runner.info(), std::move(chosen));
  // A few shared values per cycle; documents it does not take.
  runner.add_output(image, 256);
  auto server = std::make_unique<Server>(image, runner.gate(), options);
  if (!server->start(error)) return false;
  server_ = std::move(server);
  host_ = options.host;
  return true;
}

void Face::stop() {
  if (server_) server_->stop();
}

std::string Face::address() const {
  return server_ ? host_ + ":" + std::to_string(server_->port()) : std::string();
}

}  // namespace modbus_tcp
