#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tools/site/unit_event.h"
#include "tools/web/read_pool.h"
#include "tools/web/server.h"
#include "tools/web/web_output.h"

// What the live page answers to one request, apart from how the bytes travel: the pages, the
// JSON API, the refusals, and for the event stream and control what the connection is to do.
namespace web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct Reply {
  unsigned status = 200;
  std::string type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Answer {
  enum class Kind { reply, events, control, read };
  Kind kind = Kind::reply;
  Reply reply;                   // Kind::reply
  site::ControlCommand command;  // Kind::control: checked, to hand to the gate
  // Kind::read: what reads files (a history, the alarm log), to run off the server's loop.
  ReadPool::Kind read_kind = ReadPool::Kind::read;
  std::function<Reply()> read;
};

class Pages {
 public:
  Pages(WebOutput& output, const ServerOptions& options, std::vector<std::string> allowed_hosts);

  Answer answer(const Request& req);
  // The answer to a control command: what the unit's line made of it, or 504 when `outcome` is
  // null (no answer in time).
  Reply control_reply(const site::ControlCommand& command, const site::ControlOutcome* outcome) const;
  // A one-line refusal: JSON {"error": ...} for the API, plain text for the pages.
  static Reply refusal(unsigned status, const std::string& reason, bool api);
  // The headers every response carries, refusals included.
  static const std::vector<std::pair<std::string, std::string>>& common_headers();

  // An event-stream client leaving: its place is free again.
  void events_closed() { --event_clients_; }

 private:
  Reply json(const Json::Value& v) const;
  Reply asset(const std::string& name) const;
  Reply signals() const;
  Reply trend(const std::string& target, const std::string& unit) const;
  Answer control(const Request& req, const std::string& unit) const;
  // The alarm log (alarm_pages.cpp): of one unit or, `unit` empty, of all; JSON or CSV.
  Reply alarms(const std::string& target, const std::string& unit, bool csv) const;
  Reply trend_csv(const std::string& target, const std::string& unit) const;

  WebOutput& output_;
  const ServerOptions& options_;
  std::vector<std::string> allowed_hosts_;
  std::atomic<size_t> event_clients_{0};
};

}  // namespace web
