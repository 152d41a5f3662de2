#include "signals/document.h"

#include <cstring>
#include <string>

#include "signals/record.h"
#include "signals/render.h"

namespace signals {

namespace {

// Slot order: status points, analogue points, then per alarm point its text and its flag, and
// last the time text.
constexpr std::size_t kSlotCount =
    kStatusPointCount + kAnaloguePointCount + 2 * kAlarmPointCount + 1;

// Member names and the code tables' texts are constant data of the plug-in: the document refers
// to them instead of copying them, so every device's document shares one copy. The plug-in is
// linked never to be unloaded, so a copy of a document that outlives the devices stays sound.
Json::Value& member(Json::Value& object, const char* key) {
  return object[Json::StaticString(key)];
}

Json::Value& object_of(Json::Value& document, Obj o) {
  return o == Obj::top ? document : member(document, kCompressorKey);
}

// Assigns a text only when it differs: most of them do not change from one cycle to the next.
void assign_text(Json::Value& slot, const char* text) {
  if (slot.isString() && std::strcmp(slot.asCString(), text) == 0) return;
  slot = Json::StaticString(text);
}

// The host may reshape the document through the address code 803 lends. A value of another kind
// left where the document keeps an object would make the member lookups throw into the host: it
// becomes an empty object again, and the pass refills it.
void keep_object(Json::Value& v) {
  if (!v.isNull() && !v.isObject()) v = Json::Value(Json::objectValue);
}
void keep_object(Json::Value& parent, const char* key) {
  if (parent.isMember(key)) keep_object(member(parent, key));
}

}  // namespace

std::string time_text(const uint8_t* record) {
  velmora::RecordTime t;
  std::memcpy(&t, record + velmora::kTimeStampOffset, sizeof t);
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) +
         " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" +
         std::to_string(t.second);
}

void DocumentWriter::locate(Json::Value& document) {
  keep_object(document);
  keep_object(document, kAlertArrayKey);
  keep_object(document, kCompressorKey);
  if (document.isMember(kCompressorKey))
    keep_object(member(document, kCompressorKey), kAlertArrayKey);
  slots_.clear();
  slots_.reserve(kSlotCount);
  for (const StatusPoint& p : kStatusPoints) slots_.push_back(&member(object_of(document, p.object), p.key));
  for (const AnaloguePoint& p : kAnaloguePoints)
    slots_.push_back(&member(object_of(document, p.object), p.key));
  for (const AlarmPoint& p : kAlarmPoints) {
    Json::Value& object = object_of(document, p.object);
    slots_.push_back(&member(object, p.key));
    slots_.push_back(&member(member(object, kAlertArrayKey), p.key));
  }
  slots_.push_back(&member(document, kTimeKey));
}

void DocumentWriter::render(const uint8_t* record, Json::Value& document) {
  if (slots_.size() != kSlotCount || !document.isObject()) locate(document);
  Json::Value* const* slot = slots_.data();
  for (const StatusPoint& p : kStatusPoints) assign_text(**slot++, status_text(p, record));
  for (const AnaloguePoint& p : kAnaloguePoints) {
    Json::Value& v = **slot++;
    switch (p.rendering) {
      case Rendering::scaled:
        v = scaled_value(p, record);
        break;
      case Rendering::counter:
        v = counter_value(p, record);
        break;
      case Rendering::reserved_bit:
        v = static_cast<double>(record[p.source.offset]);
        break;
    }
  }
  for (const AlarmPoint& p : kAlarmPoints) {
    const bool set = alarm_set(p, record);
    assign_text(**slot++, set ? kAlarmText : kNormalText);
    **slot++ = set;
  }
  **slot = time_text(record);
}

}  // namespace signals
