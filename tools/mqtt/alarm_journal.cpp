#include "tools/mqtt/alarm_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unistd.h>

#include <json/json.h>

namespace mqtt {

namespace {

std::string line_of(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v) + "\n";
}

bool write_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

AlarmJournal::~AlarmJournal() {
  if (fd_ >= 0) {
    if (dirty_) ::fdatasync(fd_);
    ::close(fd_);
  }
}

bool AlarmJournal::open(const std::string& path, std::string& error) {
  path_ = path;
  std::map<uint64_t, Entry> entries;
  {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(in, line)) {
      if (in.eof()) break;  // no newline: cut short by a crash
      Json::Value v;
      std::string why;
      if (!reader->parse(line.data(), line.data() + line.size(), &v, &why) || !v.isObject()) break;
      if (v.isMember("next") && v["next"].isUInt64()) {
        next_ = std::max(next_, v["next"].asUInt64());
      } else if (v.isMember("done") && v["done"].isUInt64()) {
        entries.erase(v["done"].asUInt64());
      } else if (v["serial"].isUInt64() && v["topic"].isString() && v["payload"].isString()) {
        const uint64_t serial = v["serial"].asUInt64();
        entries[serial] = Entry{serial, v["topic"].asString(), v["payload"].asString()};
        next_ = std::max(next_, serial + 1);
      } else {
        break;
      }
    }
  }
  for (auto& e : entries) waiting_.push_back(std::move(e.second));
  outstanding_ = waiting_.size();
  // Written again whole: what was done goes, and a line cut short is left behind.
  const std::string fresh = path + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write the MQTT journal " + fresh + ": " + std::strerror(errno);
    return false;
  }
  std::string text = line_of([&] {
    Json::Value v;
    v["next"] = Json::UInt64(next_);
    return v;
  }());
  for (const Entry& e : waiting_) {
    Json::Value v;
    v["serial"] = Json::UInt64(e.serial);
    v["topic"] = e.topic;
    v["payload"] = e.payload;
    text += line_of(v);
  }
  if (!write_all(fd, text) || ::fsync(fd) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    error = "cannot write the MQTT journal " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(fresh.c_str());
    return false;
  }
  fd_ = fd;
  lines_ = waiting_.size() + 1;
  return true;
}

bool AlarmJournal::append(uint64_t serial, const std::string& topic, const std::string& payload) {
  next_ = std::max(next_, serial + 1);
  ++outstanding_;
  if (fd_ < 0) return false;
  Json::Value v;
  v["serial"] = Json::UInt64(serial);
  v["topic"] = topic;
  v["payload"] = payload;
  dirty_ = true;
  ++lines_;
  return write_all(fd_, line_of(v));
}

void AlarmJournal::done(uint64_t serial) {
  if (outstanding_ > 0) --outstanding_;
  if (fd_ < 0) return;
  if (outstanding_ == 0 && lines_ > 64) {
    rewrite_empty();
    return;
  }
  Json::Value v;
  v["done"] = Json::UInt64(serial);
  dirty_ = true;
  ++lines_;
  write_all(fd_, line_of(v));
}

void AlarmJournal::rewrite_empty() {
  // Nothing waits: the file shrinks to the next serial alone.
  Json::Value v;
  v["next"] = Json::UInt64(next_);
  if (::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0 && write_all(fd_, line_of(v))) {
    lines_ = 1;
    dirty_ = true;
  }
}

void AlarmJournal::sync() {
  if (fd_ >= 0 && dirty_) ::fdatasync(fd_);
  dirty_ = false;
}

}  // namespace mqtt
