#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/simulator/unit_image.h"
#include "tools/site/unit_event.h"

// A site made of simulated unit images and nothing else: records built from the images, unit
// events as the site's lines publish them, and a control gate that changes the images the way
// the unit obeys a command. The live page's server tests run on it.
namespace webtest {

class SyntheticSite {
 public:
  explicit SyntheticSite(const std::vector<std::string>& units);

  const site::SiteInfo& info() const { return info_; }
  sim::UnitImage& image(const std::string& unit) { return *images_.at(unit); }

  // The 839-byte record of the unit's image now, time-stamped with `when` (local time).
  std::vector<uint8_t> record(const std::string& unit, site::WallClock::time_point when) const;

  // Events as a line publishes them.
  site::UnitEvent cycle(const std::string& unit, long cycle, site::WallClock::time_point when) const;
  site::UnitEvent link(const std::string& unit, long requests) const;
  static site::UnitEvent simple(site::UnitEvent::Kind kind, const std::string& unit,
                                site::WallClock::time_point when);

 private:
  site::SiteInfo info_;
  std::map<std::string, std::unique_ptr<sim::UnitImage>> images_;
};

// The text a cycle's document carries here: the unit's values by name, one object. The real
// site hands the plug-in's 801 text; the page passes either on verbatim.
std::string document_text(const std::vector<uint8_t>& record);

// A gate that records what reaches it and answers as the simulated unit would: on and off
// switch the image, a code 310 set-point is stored in tenths; `refuse` makes the unit echo a
// different value (status 3).
class FakeGate : public site::ControlGate {
 public:
  explicit FakeGate(SyntheticSite* site = nullptr) : site_(site) {}
  bool submit(site::ControlCommand command, std::string& error) override;

  std::vector<site::ControlCommand> received() const;
  std::atomic<bool> refuse{false};
  std::function<void(const site::ControlCommand&, const site::ControlOutcome&)> after;

 private:
  SyntheticSite* site_;
  mutable std::mutex mutex_;
  std::vector<site::ControlCommand> received_;
};

}  // namespace webtest
