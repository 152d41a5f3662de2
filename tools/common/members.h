#pragma once
#include <initializer_list>
#include <string>

#include <json/json.h>

namespace tools {

// Reads the members of one JSON object of a configuration file, each fault naming the member by
// its path in the file: "lines[0].units[2].slave: 300 is not 1..247", "mqtt.document: must be
// true or false". Each reader leaves `out` alone when the member is absent and returns false,
// with the one line in `error`, when it is there but unusable.
class Members {
 public:
  Members(const Json::Value& object, std::string path, std::string& error)
      : object_(object), path_(std::move(path)), error_(error) {}

  std::string where(const std::string& key) const {
    return path_.empty() ? key : path_ + "." + key;
  }
  bool has(const char* key) const { return object_.isObject() && object_.isMember(key); }
  const Json::Value& at(const char* key) const { return object_[key]; }

  // Sets the error "PATH.KEY: WHAT"; always false.
  bool fail(const std::string& key, const std::string& what);

  // Every member must be one of `known`: a misspelt member must not pass unnoticed.
  bool only(std::initializer_list<const char*> known);

  bool integer(const char* key, long long low, long long high, long long& out);
  bool integer(const char* key, long long low, long long high, int& out);
  bool number(const char* key, double low, double high, double& out);
  bool text(const char* key, std::string& out, bool required = false);
  bool boolean(const char* key, bool& out);
  // A text that is one of `words`: "must be \"id\" or \"name\"".
  bool word(const char* key, std::initializer_list<const char*> words, std::string& out);

 private:
  const Json::Value& object_;
  std::string path_;
  std::string& error_;
};

}  // namespace tools
