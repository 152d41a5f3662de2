#pragma once
#include <string>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

// How the live page's server reads a request: Beast's parser, held to the page's limits, and
// what a request that breaks them is answered.
namespace web {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The head at most kMaxHead bytes in all, the body at most kMaxBody (a Content-Length above it
// is refused before any of the body is read).
void limit(RequestParser& parser);

struct Refusal {
  unsigned status = 400;
  std::string reason;  // one line
};
// The answer to a request the parser refused: 431 for a head too large, 413 for a body too
// large, 400 for the rest (a broken or negative Content-Length, a bad line).
Refusal refusal_for(const boost::system::error_code& ec);

}  // namespace web
