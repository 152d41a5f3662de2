#include "signals/document_cache.h"

#include <cstring>

namespace signals {

void DocumentCache::rebuild(const Velmora_Data_t& record) {
  // The text of the previous build no longer matches; a caller that held the address is done
  // with it once a new build starts (it may only use it until the next request).
  text_valid_ = false;
  lent_ = false;
  writer_.render(reinterpret_cast<const uint8_t*>(&record), document_);
}

int DocumentCache::copy_text(void* out, int out_len, int& ret_len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!text_valid_) {
    Json::FastWriter writer;
    text_ = writer.write(document_);
    text_valid_ = !lent_;
  }
  ret_len = static_cast<int>(text_.size());
  if (text_.size() > static_cast<size_t>(out_len)) return -1;
  std::memcpy(out, text_.data(), text_.size());
  return 0;
}

Json::Value* DocumentCache::lend() {
  std::lock_guard<std::mutex> lock(mutex_);
  writer_.forget();
  text_valid_ = false;
  lent_ = true;
  return &document_;
}

}  // namespace signals
