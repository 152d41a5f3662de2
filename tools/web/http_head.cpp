/*
 * Sets the parser's two size limits and turns the error it stops with into a status and a one-line
 * reason.
 */
#include "tools/web/http_head.h"

#include "tools/web/http_rules.h"
#include "tools/web/request.h"

namespace web {

namespace http = boost::beast::http;

void limit(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead));
  parser.body_limit(kMaxBody);
}

Refusal refusal_for(const boost::system::error_code& ec) {
  // The reasons are built from the constants limit() sets, so they follow a changed limit: 32 *
  // 1024 reads as 32 KiB.
  if (ec == http::error::header_limit)
    return {431, "the request head is over " + std::to_string(kMaxHead / 1024) + " KiB"};
  if (ec == http::error::body_limit)
    return {413, "the body is over " + std::to_string(kMaxBody) + " bytes"};
  if (ec == http::error::bad_content_length) return {400, "a broken Content-Length"};
  if (ec == http::error::bad_transfer_encoding) return {400, "a broken Transfer-Encoding"};
  return {400, "not an HTTP/1 request: " + one_line(ec.message(), 80)};
}

}  // namespace web
