/*
 * Builds a unit's Modbus device through the plug-in, then reads its document text with a control
 * call that also reports the size needed.
 */
#include "tools/site/unit_device.h"

#include "device/control_codes.h"

namespace site {

bool UnitDevice::create(PluginHost& plugin, HostSink& sink, uint32_t data_id,
                        const Json::Value& settings, std::string& error) {
  owner = plugin.create_device(error);
  if (owner == nullptr) return false;
  // Owner keeps the object either way; device only points into it and is null when the cast fails.
  device = dynamic_cast<SPModbus*>(owner.get());
  if (device == nullptr) {
    error = "the plug-in's device is not a Modbus device; give --plugin a velmora.so";
    return false;
  }
  device->set_sink(&sink);
  device->data_id_ = data_id;
  device->Init();
  device->InitSetting(settings);
  return true;
}

bool DocumentReader::fetch(SPModbus& device, std::string& text) {
  if (buffer_.empty()) buffer_.resize(256 * 1024);
  const int code = velmora::code_number(velmora::Code::document_text);
  int length = 0;
  int rc = device.DeviceIoControl(code, nullptr, 0, buffer_.data(),
                                  static_cast<int>(buffer_.size()), length);
  // From the initial 262144 bytes, a refusal reporting 300000 grows the buffer to 300000 and asks
  // once more; one reporting a length that fits is final.
  if (rc != 0 && length > static_cast<int>(buffer_.size())) {
    // The document outgrew the buffer: the device said how much it needs.
    buffer_.resize(static_cast<size_t>(length));
    rc = device.DeviceIoControl(code, nullptr, 0, buffer_.data(), static_cast<int>(buffer_.size()),
                                length);
  }
  // A document that outgrew the buffer again by the second call fails here, with text left
  // untouched.
  if (rc != 0 || length < 0 || length > static_cast<int>(buffer_.size())) return false;
  text.assign(buffer_.data(), static_cast<size_t>(length));
  return true;
}

}  // namespace site
