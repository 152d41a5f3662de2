#pragma once
#include <string>
#include <vector>

// What the live page's server decides from a request's head besides its route: the media type
// of a body, the Host names it answers to and the path it serves. Pure functions, fuzzed with
// the rest of the request's parsing.
namespace web {

// The whole request head (request line and every header) a connection may send: what one
// connection can make the server hold, whatever it sends.
constexpr size_t kMaxHead = 32 * 1024;
// Control tokens shorter than this are refused at start: guessable over a network.
constexpr size_t kMinToken = 16;

// "application/json" exactly, any case, with parameters after ';' allowed
// ("application/json; charset=utf-8"); "application/jsonfoo" is another type.
bool json_media_type(const std::string& content_type);

// The Host header values the server answers to: on the loopback its loopback names, elsewhere
// the listen address itself and each of `names` (the --allow-host NAMEs), each with the port, and
// without it when the port is the scheme's own (80, or 443 with TLS).
std::vector<std::string> allowed_hosts(const std::string& listen_host, int port,
                                       const std::vector<std::string>& names, bool tls);

// A name --allow-host takes: a DNS name or an address, [A-Za-z0-9.-] or an IPv6 address in
// brackets, 1..253 characters.
bool valid_host_name(const std::string& name);

// The decoded path of a request target ("/units/a%2Db?x" -> "/units/a-b"); '+' stays '+'.
// False when the target is not an origin form ("/...") or an escape is broken.
bool target_path(const std::string& target, std::string& path);

}  // namespace web
