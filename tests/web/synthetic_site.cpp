/*
 * Builds the unit events a running site would publish from in-memory register images, and answers
 * control commands against the same images. record() copies an image into the record's byte layout
 * under the image's lock; cycle() then derives the document text and the standing alarms from that
 * one record, so the two agree. FakeGate closes the loop: a confirmed on, off or set-point command
 * changes the image that later records are read from. Unit names must come from the constructor's
 * list, since the image lookup throws for others.
 */
#include "tests/web/synthetic_site.h"

#include <cstring>
#include <ctime>

#include <json/json.h>

#include "device/control_codes.h"
#include "device/velmora_data.h"
#include "tools/site/alarm_tracker.h"
#include "tools/site/signal_catalog.h"
#include "tools/web/web_output.h"

namespace webtest {

// Slave numbers start at 1 and follow the list's order, so the second unit gets 2. Names must
// differ, because the images are keyed by name.
SyntheticSite::SyntheticSite(const std::vector<std::string>& units) {
  info_.name = "synthetic site";
  int slave = 1;
  for (const std::string& name : units) {
    info_.units.push_back({name, "simulated line 1", slave, static_cast<uint32_t>(slave), ""});
    images_[name] = std::make_unique<sim::UnitImage>();
    ++slave;
  }
}

std::vector<uint8_t> SyntheticSite::record(const std::string& unit,
                                           site::WallClock::time_point when) const {
  const sim::UnitImage& image = *images_.at(unit);
  std::vector<uint8_t> r(velmora::kRecordSize, 0);
  // Held across all blocks, so a command that changes the image under the same lock can't land
  // halfway through a record.
  std::lock_guard<std::mutex> lock(image.mutex);
  for (const velmora::Block& b : velmora::kBlocks) {
    for (int i = 0; i < b.count; ++i) {
      if (b.kind == velmora::BlockKind::bits) {
        // A bit point fills a whole byte, so it moves the offset by one where a register moves it
        // by two.
        r[b.offset + i] = image.bit(b.first_address + i);
      } else {
        const uint16_t w = image.reg(b.first_address + i);
        // Low byte first: 245 is 0x00F5 and is stored as F5 00.
        r[b.offset + 2 * i] = static_cast<uint8_t>(w & 0xff);
        r[b.offset + 2 * i + 1] = static_cast<uint8_t>(w >> 8);
      }
    }
  }
  const std::time_t t = site::WallClock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  ttime stamp{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint8_t>(tm.tm_mon + 1),
              static_cast<uint8_t>(tm.tm_mday), static_cast<uint8_t>(tm.tm_hour),
              static_cast<uint8_t>(tm.tm_min), static_cast<uint8_t>(tm.tm_sec)};
  std::memcpy(r.data() + velmora::kTimeStampOffset, &stamp, sizeof stamp);
  return r;
}

std::string document_text(const std::vector<uint8_t>& record) {
  const auto values = site::decode_record(record.data());
  const auto& catalog = site::signal_catalog();
  Json::Value doc(Json::objectValue);
  for (size_t i = 0; i < catalog.size(); ++i) {
    // values[i] belongs to catalog[i]. Where a value has a text, the text is written and the
    // number is left out.
    if (values[i].text != nullptr)
      doc[catalog[i].name] = values[i].text;
    else
      doc[catalog[i].name] = values[i].number;
  }
  return web::WebOutput::text(doc);
}

site::UnitEvent SyntheticSite::cycle(const std::string& unit, long n,
                                     site::WallClock::time_point when) const {
  site::UnitEvent e = simple(site::UnitEvent::Kind::cycle_completed, unit, when);
  e.cycle = n;
  auto r = std::make_shared<std::vector<uint8_t>>(record(unit, when));
  e.document = std::make_shared<std::string>(document_text(*r));
  e.record = r;
  // The alarm points standing, worked out as the engine does beside every completed cycle.
  std::vector<site::UnitEvent> transitions;
  // A fresh tracker knows no earlier cycle, so the list depends on this record alone; the
  // transitions are dropped.
  e.active_alarms = site::AlarmTracker().update(r->data(), e, transitions);
  return e;
}

site::UnitEvent SyntheticSite::link(const std::string& unit, long requests) const {
  site::UnitEvent e = simple(site::UnitEvent::Kind::link_stats, unit, site::WallClock::now());
  auto rows = std::make_shared<std::vector<site::BlockStats>>();
  for (const velmora::Block& b : velmora::kBlocks) {
    site::BlockStats s;
    s.name = b.name;
    s.requests = requests;
    s.replies = requests;
    // Grows with the block's size: 64 points give 56 ms.
    s.last_rtt_ms = 40.0 + b.count / 4.0;
    rows->push_back(s);
  }
  e.link = rows;
  return e;
}

site::UnitEvent SyntheticSite::simple(site::UnitEvent::Kind kind, const std::string& unit,
                                      site::WallClock::time_point when) {
  site::UnitEvent e;
  e.kind = kind;
  e.unit = unit;
  e.time = when;
  return e;
}

// Answers on the calling thread: done has already run when submit returns.
bool FakeGate::submit(site::ControlCommand command, std::string& error) {
  {
    // Released before the image is locked and the callbacks run, so `after` may itself call
    // received().
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(command);
  }
  site::ControlOutcome o;
  o.accepted = o.answered = true;
  if (refuse) {
    o.status = velmora::status::echo_differs;
    o.reason = "the unit echoed another value";
  } else {
    o.confirmed = true;
    o.status = velmora::status::confirmed;
    if (site_ != nullptr) {
      sim::UnitImage& image = site_->image(command.unit);
      std::lock_guard<std::mutex> lock(image.mutex);
      if (command.code == velmora::code_number(velmora::Code::unit_on) ||
          command.code == velmora::code_number(velmora::Code::unit_off)) {
        const bool on = command.code == velmora::code_number(velmora::Code::unit_on);
        image.set_reg(velmora::control_register::on_off, on ? 1 : 0);
        image.show_running(on);
      } else if (command.code == velmora::code_number(velmora::Code::set_by_signal)) {
        Json::Value j;
        Json::Reader().parse(std::string(command.input.begin(), command.input.end()), j);
        const int reg = j["signal_id"].asString() == velmora::signal_id::return_temp
                            ? velmora::control_register::return_temp
                            : velmora::control_register::return_humidity;
        // The 0.5 rounds before the cast truncates: "24.5" becomes 245.5 and is stored as 245.
        image.set_reg(reg, static_cast<uint16_t>(std::stod(j["SetValue"].asString()) * 10 + 0.5));
      }
    }
  }
  (void)error;
  // Runs ahead of done, so the hook finishes before the caller learns the outcome.
  if (after) after(command, o);
  command.done(o);
  return true;
}

std::vector<site::ControlCommand> FakeGate::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

}  // namespace webtest
