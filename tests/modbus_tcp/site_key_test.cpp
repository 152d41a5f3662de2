// The site file's "modbus_tcp" member: its shape checked as the file is read, each fault named
// by its path in the file.
#include <string>

#include <gtest/gtest.h>

#include "tools/site/site_file.h"

TEST(ModbusSiteKey, ReadAndChecked) {
  struct Case {
    // Raw JSON, spliced in as the member's value, so a case can also be something other than an
    // object.
    const char* key;
    // Matched as a prefix of the message: a case may give just the path, as "modbus_tcp.listen:"
    // does, and leave the rest of the wording open.
    const char* error;  // "": accepted
  };
  const Case cases[] = {
      {R"({"listen": "127.0.0.1:1502"})", ""},
      {R"({"unit_ids": {"crac-1": 12}})", ""},
      {R"({})", ""},
      {R"("127.0.0.1:1502")", "modbus_tcp: must be an object"},
      {R"({"listn": "127.0.0.1:1502"})", "modbus_tcp.listn: unknown member"},
      {R"({"listen": 1502})", "modbus_tcp.listen:"},
      {R"({"unit_ids": [1]})", "modbus_tcp.unit_ids: must be an object"},
      {R"({"unit_ids": {"crac-1": 0}})", "modbus_tcp.unit_ids.crac-1: 0 is not 1..247"},
      {R"({"unit_ids": {"crac-1": 248}})", "modbus_tcp.unit_ids.crac-1: 248 is not 1..247"},
      {R"({"unit_ids": {"crac-1": "12"}})", "modbus_tcp.unit_ids.crac-1: must be a whole number"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"name": "hall", "modbus_tcp": )") + c.key +
                             R"(, "lines": [{"units": [{"name": "crac-1", "slave": 1}]}]})";
    site::SiteConfig config;
    std::string error;
    const bool ok = site::parse_site(text, "", config, error);
    EXPECT_EQ(ok, c.error[0] == '\0') << c.key << ": " << error;
    // An empty object is accepted and stays an object.
    if (ok) EXPECT_TRUE(config.modbus_tcp.isObject()) << c.key;
    else EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.key << ": " << error;
  }
  // Without the member the site still parses and the value stays null, which tells "not given"
  // apart from an empty object.
  site::SiteConfig without;
  std::string error;
  ASSERT_TRUE(site::parse_site(R"({"name": "hall", "lines": [{"units": [{"name": "a", "slave": 1}]}]})", "", without, error)) << error;
  EXPECT_TRUE(without.modbus_tcp.isNull());
}
