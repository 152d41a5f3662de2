#pragma once
#include <string>
#include <vector>

#include "tools/runner/options.h"

// What serve refuses about its page before it listens, checked the same way by serve at its
// start and by `check`: the listen address, the control token, the TLS files, the Host names.
namespace runner {

// The control token serve uses: --token, else VELMORA_TOKEN from the environment (out of the
// process list); "" when neither is given.
std::string page_token(const Options& options);

// A token a person can type and nobody guesses: at least 16 characters, each printable and not
// a space (ASCII 0x21..0x7e). False with the reason.
bool acceptable_token(const std::string& token, std::string& error);

// Reads the TLS certificate (chain) and key without blocking (regular files only) and loads them
// as the page's server will: a key with a pass phrase is refused (nothing asks on a terminal),
// and so is a key that does not match the certificate. False with one line naming the file.
bool check_tls_files(const std::string& cert, const std::string& key, std::string& error);

// Each fault one line, in the order serve meets them; none when the page can be served.
std::vector<std::string> page_faults(const Options& options);

}  // namespace runner
