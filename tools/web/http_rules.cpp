/*
 * Works on plain strings and keeps no state: it compares a media type, builds the Host values from
 * the listen address and the extra names, checks a host name's length and characters, and decodes
 * the path of a target.
 */
#include "tools/web/http_rules.h"

#include <cctype>

#include "tools/web/request.h"

namespace web {

namespace {

std::string lower(std::string s) {
  // The cast is needed: tolower is undefined for a negative char other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string with_port(const std::string& host, int port) {
  // A bare IPv6 address needs brackets to keep its colons apart from the port's: "::1" with 8080
  // gives "[::1]:8080", while "[::1]" is not bracketed twice.
  const bool v6 = host.find(':') != std::string::npos && host[0] != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

bool json_media_type(const std::string& content_type) {
  return lower(trimmed(content_type.substr(0, content_type.find(';')))) == "application/json";
}

std::vector<std::string> allowed_hosts(const std::string& listen_host, int port,
                                       const std::vector<std::string>& names, bool tls) {
  std::vector<std::string> all = {listen_host};
  if (is_loopback(listen_host)) all.insert(all.end(), {"127.0.0.1", "localhost", "::1"});
  all.insert(all.end(), names.begin(), names.end());
  const bool default_port = port == (tls ? 443 : 80);
  std::vector<std::string> hosts;
  for (const std::string& n : all) {
    const std::string named = with_port(n, port);
    hosts.push_back(named);
    // The last colon is the port's: "[::1]:80" becomes "[::1]".
    if (default_port) hosts.push_back(named.substr(0, named.rfind(':')));
  }
  return hosts;
}

bool valid_host_name(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.front() == '[') {
    // The shortest bracketed form taken is "[::]", four characters.
    if (name.back() != ']' || name.size() < 4) return false;
    for (size_t i = 1; i + 1 < name.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(name[i])) && name[i] != ':' && name[i] != '.') return false;
    return true;
  }
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

bool target_path(const std::string& target, std::string& path) {
  const std::string raw = target.substr(0, target.find('?'));
  if (raw.empty() || raw[0] != '/') return false;
  // url_decode reads '+' as a space, as a query does; in a path it is itself.
  std::string escaped;
  // "/a+b" goes to url_decode as "/a%2Bb" and comes back as "/a+b".
  for (char c : raw) escaped += c == '+' ? std::string("%2B") : std::string(1, c);
  return url_decode(escaped, path);
}

}  // namespace web
