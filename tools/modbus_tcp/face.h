#pragma once
#include <memory>
#include <string>

#include <json/json.h>

#include "tools/modbus_tcp/server.h"
#include "tools/site/site_runner.h"

// The Modbus TCP face as a run adds it: on when the command line gives an address or the site
// file has a "modbus_tcp" member, {"listen": "ADDR:PORT", "unit_ids": {"UNIT": ID, ...}}.
namespace modbus_tcp {

struct FaceSettings {
  std::string listen;          // --modbus-tcp ADDR:PORT; else the site file's "listen"
  bool open = false;           // --modbus-tcp-open: an address off the loopback is meant
  bool allow_control = false;  // --allow-control
  Json::Value site_key;        // the site file's "modbus_tcp", null when absent
};

class Face {
 public:
  // Before the site starts: adds the unit image to the runner and binds the address. False with
  // the reason; true, and nothing started, when the face is not asked for.
  bool start(const FaceSettings& settings, site::SiteRunner& runner, std::string& error);
  void stop();
  // "127.0.0.1:1502", once started; "" when off.
  std::string address() const;

 private:
  std::unique_ptr<Server> server_;
  std::string host_;
};

}  // namespace modbus_tcp
