#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/velmora_data.h"

// A history file: the 839-byte records of completed cycles, one after another, appended whole.
namespace history {

using Record = std::vector<uint8_t>;

struct Contents {
  std::vector<Record> records;  // every whole record, in file order
  long long torn_bytes = 0;     // bytes after the last whole record
};

// The whole records of the bytes of a record or history file, and the length of the torn tail.
Contents split_records(const uint8_t* bytes, size_t size);

// Reads a record or a history file. False with a one-line reason when it cannot be read.
bool read_file(const std::string& path, Contents& contents, std::string& error);

// Appends records to a history file. A file that does not end on a record boundary is refused,
// since every record after it would be misread; a record that cannot be written whole is taken
// back, so the file never gains a torn record.
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool open(const std::string& path, std::string& error);
  bool append(const void* record, int length, std::string& error);
  const std::string& path() const { return path_; }
  long long records_written() const { return written_; }

 private:
  int fd_ = -1;
  std::string path_;
  long long written_ = 0;
};

}  // namespace history
