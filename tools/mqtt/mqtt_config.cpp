/*
 * Builds one checked MqttConfig from command-line flags, the site file's member and a password
 * from the environment. take_mqtt_flag() only stores texts; build_mqtt_config() later lays them
 * over the site file's keys, checks the result step by step and stops at the first fault. The
 * checking functions return false with the reason in `error`, whereas take_mqtt_flag() returns
 * true for any flag it knows, even when it sets `error`. The journal helpers work on the finished
 * config.
 */
#include "tools/mqtt/mqtt_config.h"

#include <cctype>

#include <mosquitto.h>

#include "tools/common/files.h"
#include "tools/common/parse.h"

namespace mqtt {

namespace {

// The first three limits are spelled out again as numbers in the error texts below; change both
// together.
constexpr size_t kMaxLevel = 64;
constexpr size_t kMaxPrefix = 128;
constexpr size_t kMaxUrl = 255;
constexpr size_t kMaxPasswordFile = 4096;

// Goes by the text alone, without a name lookup. It only decides whether build_mqtt_config() warns
// about an unencrypted password.
bool loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The first line of the password file, without its line end. Only a regular file is read: a
// FIFO or a device would hold the start up.
bool read_password_file(const std::string& path, std::string& password, std::string& error) {
  std::string text;
  if (!tools::read_small_file(path, "the MQTT password file", kMaxPasswordFile, text, error))
    return false;
  // With no line end in the file the whole text is taken. "secret\r\n" gives "secret"; spaces are
  // kept as part of the password.
  password = text.substr(0, text.find_first_of("\r\n"));
  if (password.empty()) {
    error = "the MQTT password file " + path + " holds no password on its first line";
    return false;
  }
  return true;
}

}  // namespace

bool take_mqtt_flag(const std::string& flag, const std::string& value, MqttOptions& options,
                    std::string& error) {
  std::string* slot = nullptr;
  if (flag == "--mqtt") slot = &options.url;
  else if (flag == "--mqtt-ca") slot = &options.ca;
  else if (flag == "--mqtt-user") slot = &options.user;
  else if (flag == "--mqtt-password-file") slot = &options.password_file;
  else if (flag == "--mqtt-prefix") slot = &options.prefix;
  else if (flag == "--mqtt-names") slot = &options.names;
  else if (flag == "--mqtt-password") {
    // A password on the command line shows in every process listing.
    error = "--mqtt-password is not taken: a password on the command line shows in the process "
            "list; use --mqtt-password-file FILE or VELMORA_MQTT_PASSWORD";
    return true;
  } else {
    // Not a flag handled here: `error` stays untouched, so the caller can try the flag elsewhere.
    return false;
  }
  // An empty value has to be refused here, because build_mqtt_config() takes an empty option as
  // one not given.
  if (value.empty()) error = flag + " needs a value";
  else *slot = value;
  return true;
}

bool parse_broker_url(const std::string& url, MqttConfig& config, std::string& error) {
  error.clear();
  if (url.size() > kMaxUrl) {
    error = "the MQTT broker address is longer than 255 characters";
    return false;
  }
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    config.tls = false;
    config.port = 1883;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    config.tls = true;
    config.port = 8883;
    rest = url.substr(8);
  } else {
    error = "the MQTT broker address '" + url + "' must start with mqtt:// or mqtts://";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Tested before the path, so that "user:a/b@host" is answered with the hint about credentials.
  if (rest.find('@') != std::string::npos) {
    error = "the MQTT broker address carries no credentials: use --mqtt-user and "
            "--mqtt-password-file or VELMORA_MQTT_PASSWORD";
    return false;
  }
  if (rest.find_first_of("/?#") != std::string::npos) {
    error = "the MQTT broker address is mqtt://host:port, without a path";
    return false;
  }
  std::string host;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      error = "the MQTT broker address has an unclosed '[' around its IPv6 address";
      return false;
    }
    // For "[::1]:1884" the bracket closes at index 4, which leaves "::1" as the host and ":1884"
    // as what follows.
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      error = "the MQTT broker address has text after its IPv6 address";
      return false;
    }
    if (!after.empty()) port = after.substr(1);
    // An empty port means "use the default", so a colon with nothing behind it is turned into "-",
    // which fails the number check below.
    if (!after.empty() && port.empty()) port = "-";
  } else {
    // Splits at the first colon, so an IPv6 address without brackets does not get through: "::1"
    // leaves no host, and "fe80::1" leaves ":1" as the port.
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1).empty() ? "-" : rest.substr(colon + 1);
  }
  if (host.empty()) {
    error = "the MQTT broker address names no host";
    return false;
  }
  // A colon can only come from the bracketed form here. The cast is needed because isalnum() is
  // undefined for negative char values.
  for (const char c : host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                    c == '_' || c == ':';
    if (!ok) {
      error = "the MQTT broker's host '" + host + "' is not a host name or address";
      return false;
    }
  }
  if (!port.empty()) {
    long long p = 0;
    if (!tools::whole_number(port, 1, 65535, p)) {
      error = "the MQTT broker's port '" + port + "' is not a number 1..65535";
      return false;
    }
    config.port = static_cast<int>(p);
  }
  config.host = host;
  return true;
}

// Lengths count bytes, not characters. The size test comes first and also keeps the conversion to
// int further down in range.
bool valid_topic_level(const std::string& text, std::string& error) {
  if (text.empty() || text.size() > kMaxLevel) {
    error = "'" + text + "' must be 1..64 bytes to serve as an MQTT topic level";
    return false;
  }
  if (text[0] == '$') {
    error = "'" + text + "' may not start with '$': such topics belong to the broker";
    return false;
  }
  for (const char c : text) {
    // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char is
    // signed, and would count as control characters.
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      error = "'" + text + "' may not hold '/', '+', '#' or control characters: it is an MQTT "
              "topic level";
      return false;
    }
  }
  if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS) {
    error = "'" + text + "' is not valid UTF-8, which MQTT topics must be";
    return false;
  }
  return true;
}

// Checks each part between slashes as a level of its own. "plant/a" gives "plant" and "a"; a
// leading, trailing or doubled slash gives an empty level, which is refused.
bool valid_prefix(const std::string& text, std::string& error) {
  if (text.empty() || text.size() > kMaxPrefix) {
    error = "the MQTT prefix must be 1..128 bytes";
    return false;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    const std::string level = text.substr(start, slash == std::string::npos ? std::string::npos
                                                                             : slash - start);
    if (!valid_topic_level(level, error)) {
      error = "the MQTT prefix: " + error;
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// True does not mean that MQTT is on: with no broker named anywhere it returns true and leaves
// `enabled` false. On false, `config` may be partly filled and must not be used.
bool build_mqtt_config(const MqttOptions& options, const Json::Value& site_member,
                       const std::string& site_name, bool allow_control,
                       const char* env_password, MqttConfig& config, bool& enabled,
                       std::string& warning, std::string& error) {
  config = MqttConfig{};
  enabled = false;
  warning.clear();
  error.clear();

  // The site file's member first; each flag given replaces its value.
  MqttSiteKeys keys;
  if (!read_mqtt_member(site_member, keys, error)) return false;
  const Json::Value no_member(Json::objectValue);
  tools::Members site(site_member.isObject() ? site_member : no_member, "mqtt", error);
  // A fault in a value the site file gave (no flag replaced it) names its key there.
  auto fault = [&](const std::string& flag_value, const char* key, const std::string& what) {
    if (flag_value.empty() && site.has(key)) return site.fail(key, what);
    // `what` may be `error` itself, as in several calls below; assigning a string to itself
    // changes nothing.
    error = what;
    return false;
  };
  MqttOptions merged = keys.options;
  if (!options.url.empty()) merged.url = options.url;
  if (!options.ca.empty()) merged.ca = options.ca;
  if (!options.user.empty()) merged.user = options.user;
  if (!options.password_file.empty()) merged.password_file = options.password_file;
  if (!options.prefix.empty()) merged.prefix = options.prefix;
  // Either side can switch this on, and a flag cannot switch off what the site file asks for. The
  // journal and the version are taken from the flags alone.
  merged.document = keys.options.document || options.document;
  merged.journal = options.journal;
  merged.version = options.version;
  if (!options.names.empty()) merged.names = options.names;

  if (merged.url.empty()) {
    // Flags are looked at before the merged set, so that a stray flag is blamed on the command
    // line and a stray key on the site file.
    if (options.any()) {
      error = "the MQTT options need a broker: --mqtt mqtt://host:port (or \"url\" in the site "
              "file's \"mqtt\")";
      return false;
    }
    if (merged.any())
      return site.fail("url", "missing: the other MQTT keys need a broker, mqtt://host:port "
                              "(or --mqtt)");
    return true;  // no MQTT output
  }
  if (!parse_broker_url(merged.url, config, error)) return fault(options.url, "url", error);
  if (!merged.ca.empty()) {
    // The two tests differ only in whom they blame: the flag if it was given, otherwise the site
    // file's key.
    if (!config.tls && !options.ca.empty()) {
      error = "--mqtt-ca needs an mqtts:// broker address";
      return false;
    }
    if (!config.tls) return site.fail("ca", "needs an mqtts:// broker address");
    if (!tools::check_file_kind(merged.ca, "the MQTT certificate authority file",
                                tools::FileKind::regular, error))
      return fault(options.ca, "ca", error);
    config.ca_file = merged.ca;
  }
  if (!merged.prefix.empty()) config.prefix = merged.prefix;
  // The default prefix goes through the same check when none was given.
  if (!valid_prefix(config.prefix, error)) return fault(options.prefix, "prefix", error);
  std::string level_error;
  // The name becomes part of the client id and of the journal's file name, so the ban on '/' also
  // keeps that file directly in its folder.
  if (!valid_topic_level(site_name, level_error)) {
    error = "the site's name " + level_error;
    return false;
  }
  if (merged.user.size() > 256 || merged.user.find('\0') != std::string::npos)
    return fault(options.user, "user", "the MQTT user name must be at most 256 bytes");
  config.user = merged.user;
  // A password file wins over the environment, and one that cannot be read is an error, not a
  // reason to fall back. An empty variable counts as unset.
  if (!merged.password_file.empty()) {
    if (!read_password_file(merged.password_file, config.password, error))
      return fault(options.password_file, "password_file", error);
  } else if (env_password != nullptr && env_password[0] != '\0') {
    config.password = env_password;
  }
  if (!config.password.empty() && config.user.empty()) {
    error = "an MQTT password needs a user name: --mqtt-user NAME";
    return false;
  }
  if (!config.password.empty() && !config.tls && !loopback(config.host)) {
    warning = "the MQTT password crosses the network unencrypted to " + config.host +
              ": use mqtts:// with --mqtt-ca";
  }
  config.client_id = "velmora-" + site_name;
  config.allow_control = allow_control;
  config.document = merged.document;
  config.journal_dir = merged.journal;
  // 4 is the protocol level MQTT 3.1.1 uses on the wire. An empty version or "5" keeps the value
  // MqttConfig starts with.
  if (merged.version == "3.1.1") {
    config.protocol = 4;
  } else if (!merged.version.empty() && merged.version != "5") {
    error = "--mqtt-version takes 5 or 3.1.1";
    return false;
  }
  if (merged.names == "id") {
    config.names = Names::id;
  } else if (!merged.names.empty() && merged.names != "name") {
    error = "--mqtt-names takes id or name";
    return false;
  }
  config.document_interval_s = keys.document_interval_s;
  config.snapshot_interval_s = keys.snapshot_interval_s;
  // Gets the document flag as given on the command line, not the merged value, along with the site
  // file's keys.
  if (!read_mqtt_form(options.sparkplug, options.document, keys, site, config, error))
    return false;
  // Set last, so that no failed check above can leave the output enabled.
  enabled = true;
  return true;
}

std::string journal_path(const MqttConfig& config, const std::string& site_name) {
  return config.journal_dir.empty() ? std::string()
                                    : config.journal_dir + "/" + site_name + ".mqtt-journal";
}

bool check_journal_place(const MqttConfig& config, const std::string& site_name,
                         std::string& error) {
  // No folder means no journal, so there is nothing to check; journal_path() gives an empty path
  // in the same case.
  if (config.journal_dir.empty()) return true;
  // Either may not exist yet: the folder is made and the journal written at the start.
  return tools::check_file_kind(config.journal_dir, "the MQTT journal folder",
                                tools::FileKind::directory, error, true) &&
         tools::check_file_kind(journal_path(config, site_name), "the MQTT journal",
                                tools::FileKind::regular, error, true);
}

}  // namespace mqtt
