// Publishing: each unit's retained state, document and link table by exception (at most at their
// intervals), its values as changes and snapshots, handed to the library outside `mu` in order.
#include "tools/mqtt/mqtt_core.h"

#include <mqtt_protocol.h>

namespace mqtt {

void MqttOutput::Core::count(int unit, const std::string& topic, size_t payload) {
  ++messages;
  bytes += static_cast<long>(topic.size() + payload);
  if (unit >= 0) {
    ++units[static_cast<size_t>(unit)].messages;
    units[static_cast<size_t>(unit)].bytes += static_cast<long>(topic.size() + payload);
  }
}

// What may go now, taken out of the queues and marked as handed over; with `mu` held.
std::vector<MqttOutput::Core::Outgoing> MqttOutput::Core::collect() {
  std::vector<Outgoing> out;
  if (mosq == nullptr || !connected) return out;
  if (online_due) {
    online_due = false;
    Outgoing o;
    o.topic = status_topic;
    o.payload = "online";
    o.qos = 1;
    o.retain = true;
    out.push_back(std::move(o));
  }
  if (offline_due) {
    offline_due = false;
    Outgoing o;
    o.topic = status_topic;
    o.payload = "offline";
    o.qos = 1;
    o.retain = true;
    o.tag = Outgoing::Tag::offline;
    out.push_back(std::move(o));
    return out;  // the last word
  }
  if (stale && std::chrono::steady_clock::now() - connected_at > kResendWait) stale = false;
  while (!stale && !reliable.empty() && reliable_mids.size() + in_hand < kReliableWindow) {
    Outgoing o;
    o.topic = reliable.front().topic;
    o.payload = reliable.front().payload;
    o.qos = 1;
    o.tag = Outgoing::Tag::reliable;
    o.unit = reliable.front().unit;
    o.entry = std::move(reliable.front());
    reliable.pop_front();
    ++in_hand;
    out.push_back(std::move(o));
  }
  for (size_t i = 0; i < units.size(); ++i) {
    Unit& u = units[i];
    const int index = static_cast<int>(i);
    if (u.state_due && !u.busy[0]) {
      out.push_back(retained_message(index, Kind::state, u.base + "/state", state_json(u.state)));
      u.state_due = false;
    }
    if (u.document_due && !u.busy[1] && u.document) {
      out.push_back(retained_message(index, Kind::document, u.base + "/document", *u.document));
      u.document_due = false;
    }
    if (u.link_due && !u.busy[2] && u.link) {
      out.push_back(retained_message(index, Kind::link, u.base + "/link",
                                     link_json(u.link_time, *u.link)));
      u.link_due = false;
    }
    if (u.snapshot_due && !u.busy[3] && u.latest) {
      out.push_back(retained_message(
          index, Kind::snapshot, u.base + "/snapshot",
          values_json(u.latest_time, u.latest_cycle, *u.latest, nullptr, config.names)));
      u.snapshot_due = false;
      u.values_due = false;
      u.told = u.latest;
    }
    if (u.values_due && !u.busy[4] && u.latest && u.told) {
      u.values_due = false;
      const std::vector<size_t> changed = changed_signals(*u.told, *u.latest);
      if (!changed.empty()) {
        Outgoing o = retained_message(index, Kind::values, u.base + "/values",
                                      values_json(u.latest_time, u.latest_cycle, *u.latest,
                                                  &changed, config.names));
        o.retain = false;  // the changes of a moment; the snapshot is what a newcomer reads
        out.push_back(std::move(o));
        u.told = u.latest;
      }
    }
  }
  return out;
}

MqttOutput::Core::Outgoing MqttOutput::Core::retained_message(int unit, Kind kind, std::string topic, std::string text) {
  units[static_cast<size_t>(unit)].busy[static_cast<int>(kind)] = true;
  Outgoing o;
  o.topic = std::move(topic);
  o.payload = std::move(text);
  o.retain = true;
  o.tag = Outgoing::Tag::retained;
  o.unit = unit;
  o.kind = kind;
  return o;
}

// Hands what may go to the library, `mu` released meanwhile; called and returns with `lock`
// (on `mu`) held. Whoever finds a hand-over under way leaves it to that thread, which collects
// again until nothing is left.
void MqttOutput::Core::flush(std::unique_lock<std::mutex>& lock) {
  if (flushing) return;
  flushing = true;
  while (mosq != nullptr) {
    std::vector<std::string> topics;
    topics.swap(to_subscribe);
    std::vector<Outgoing> batch = collect();
    if (batch.empty() && topics.empty()) break;
    mosquitto* m = mosq;
    const long at = epoch;
    std::vector<std::pair<int, int>> results(batch.size());  // rc, mid
    lock.unlock();
    for (const std::string& t : topics) {
      // MQTT 5: the retain flag as its publisher set it, so a retained command is told apart
      // also when it arrives live.
      if (config.protocol == 5)
        mosquitto_subscribe_v5(m, nullptr, t.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
      else
        mosquitto_subscribe(m, nullptr, t.c_str(), 1);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const Outgoing& o = batch[i];
      mosquitto_property* properties = nullptr;
      if (o.entry.correlated && !o.entry.correlation.empty())
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                      o.entry.correlation.data(),
                                      static_cast<uint16_t>(o.entry.correlation.size()));
      results[i].first = mosquitto_publish_v5(m, &results[i].second, o.topic.c_str(),
                                              static_cast<int>(o.payload.size()),
                                              o.payload.data(), o.qos, o.retain, properties);
      mosquitto_property_free_all(&properties);
    }
    lock.lock();
    if (!settle(batch, results, at)) break;
  }
  flushing = false;
  changed.notify_all();
}

// What the library took is counted and its id remembered; what it refused goes back to wait.
// False when anything was refused (the connection is going: no use trying again now).
bool MqttOutput::Core::settle(std::vector<Outgoing>& batch, const std::vector<std::pair<int, int>>& results,
                              long at) {
  bool all = true;
  std::vector<Reliable> back;
  for (size_t i = 0; i < batch.size(); ++i) {
    Outgoing& o = batch[i];
    const bool ok = results[i].first == MOSQ_ERR_SUCCESS;
    const int mid = results[i].second;
    all = all && ok;
    if (ok) count(o.unit, o.topic, o.payload.size());
    const bool acked = ok && early_acks.erase(mid) > 0;
    switch (o.tag) {
      case Outgoing::Tag::reliable:
        --in_hand;
        if (!ok) back.push_back(std::move(o.entry));
        else if (!acked) reliable_mids[mid] = o.entry.serial;
        else journal.done(o.entry.serial);
        break;
      case Outgoing::Tag::retained: {
        Unit& u = units[static_cast<size_t>(o.unit)];
        // Unsent retained messages are discarded by the library on a new connection, where
        // the latest of each goes again anyway.
        if (ok && !acked && at == epoch) {
          retained_mids[mid] = {o.unit, o.kind};
        } else {
          u.busy[static_cast<int>(o.kind)] = false;
          if (!ok) {
            if (o.kind == Kind::state) u.state_due = true;
            else if (o.kind == Kind::document) u.document_due = true;
            else if (o.kind == Kind::link) u.link_due = true;
            else u.snapshot_due = true;  // what the subscribers were told is unsure now
          }
        }
        break;
      }
      case Outgoing::Tag::offline:
        if (ok) offline_mid = mid;
        if (acked) offline_acked = true;
        break;
      case Outgoing::Tag::none:
        if (ok && !acked) ignored_mids.insert(mid);
        break;
    }
  }
  // Back in front, in their order: they were the oldest waiting.
  for (auto r = back.rbegin(); r != back.rend(); ++r) reliable.push_front(std::move(*r));
  return all;
}

// Every retained message of every unit written to the socket, none waiting its turn.
bool MqttOutput::Core::retained_settled() const {
  for (const Unit& u : units) {
    if (!u.idle()) return false;
    if (u.state_due || (u.document_due && u.document) || (u.link_due && u.link)) return false;
    if ((u.snapshot_due || u.values_due) && u.latest) return false;
  }
  return true;
}

// A retained kind published now when `urgent` or its interval has passed since the last one.
bool MqttOutput::Core::due(bool urgent, bool& stamped, site::WallClock::time_point& last,
                                  site::WallClock::time_point now, double interval_s) {
  const bool passed = !stamped || now < last ||
                      std::chrono::duration<double>(now - last).count() >= interval_s;
  if (!urgent && !passed) return false;
  stamped = true;
  last = now;
  return true;
}

// A reloaded site file. A removed unit's retained state says offline, and the unit is heard no
// more (its control topic ignored); an added unit, or a changed one started again (in its old
// place, its counts from zero), is published from its first cycle on, its command topic
// subscribed.
void MqttOutput::Core::site_changed(const site::UnitEvent& e) {
  if (e.site) site.units = e.site->units;  // the site's name and topics stay
  const std::string base = config.prefix + "/" + site.name + "/" + e.unit;
  const auto found = unit_index.find(e.unit);
  if (e.kind == site::UnitEvent::Kind::unit_removed) {
    if (found == unit_index.end()) return;
    Unit& u = units[static_cast<size_t>(found->second)];
    // A changed unit comes back at once: its state goes on from its next cycle, no flap.
    if (e.reason != "changed") {
      u.state.online = false;
      u.state_pending = false;
      u.state_stamped = true;
      u.state_due = true;
    }
    control_topics.erase(u.base + "/control/set");
    unit_index.erase(found);
    return;
  }
  if (found != unit_index.end()) return;
  int index = -1;
  for (size_t i = 0; i < units.size(); ++i)
    if (units[i].base == base) index = static_cast<int>(i);
  if (index < 0) {
    Unit u;
    u.name = e.unit;
    u.base = base;
    units.push_back(std::move(u));
    index = static_cast<int>(units.size() - 1);
  } else {
    Unit& u = units[static_cast<size_t>(index)];
    u.state = UnitState{};
    u.active.clear();
  }
  unit_index[e.unit] = index;
  control_topics[base + "/control/set"] = index;
  if (config.allow_control && connected) to_subscribe.push_back(base + "/control/set");
}

void MqttOutput::Core::on_event(const site::UnitEvent& e) {
  if (e.kind == site::UnitEvent::Kind::unit_added ||
      e.kind == site::UnitEvent::Kind::unit_removed) {
    site_changed(e);
    return;
  }
  const auto found = unit_index.find(e.unit);
  if (found == unit_index.end()) return;
  const int index = found->second;
  Unit& u = units[static_cast<size_t>(index)];
  bool urgent = false;
  switch (e.kind) {
    case site::UnitEvent::Kind::cycle_completed:
      urgent = !u.state.online;
      u.state.online = true;
      u.state.has_cycle = true;
      u.state.last_cycle = e.time;
      ++u.state.cycles_completed;
      u.state_pending = true;
      if (e.values) {
        u.latest = e.values;
        u.latest_cycle = e.cycle;
        u.latest_time = e.time;
        u.values_due = true;
        if (due(false, u.snapshot_stamped, u.last_snapshot, e.time,
                config.snapshot_interval_s))
          u.snapshot_due = true;
      }
      if (config.document && e.document && (!u.document || *u.document != *e.document)) {
        u.document = e.document;
        u.document_pending = true;
      }
      break;
    case site::UnitEvent::Kind::cycle_broken:
      ++u.state.cycles_broken;
      u.state_pending = true;
      break;
    case site::UnitEvent::Kind::alarm: {
      if (e.raised) u.active.insert(e.alarm_id);
      else u.active.erase(e.alarm_id);
      urgent = static_cast<long>(u.active.size()) != u.state.active_alarms;
      u.state.active_alarms = static_cast<long>(u.active.size());
      u.state_pending = true;
      queue_reliable(Reliable{u.base + "/alarm", alarm_json(e, config.names), index});
      break;
    }
    case site::UnitEvent::Kind::online:
    case site::UnitEvent::Kind::offline:
      urgent = u.state.online != (e.kind == site::UnitEvent::Kind::online);
      u.state.online = e.kind == site::UnitEvent::Kind::online;
      u.state_pending = true;
      break;
    case site::UnitEvent::Kind::history_failed:
    case site::UnitEvent::Kind::history_resumed:
      // The unit polls on either way; its state says at once whether it is still stored.
      urgent = u.state.history_failed != (e.kind == site::UnitEvent::Kind::history_failed);
      u.state.history_failed = e.kind == site::UnitEvent::Kind::history_failed;
      u.state.history_reason = u.state.history_failed ? e.reason : std::string();
      u.state_pending = true;
      break;
    case site::UnitEvent::Kind::link_stats:
      if (e.link) {
        u.link = e.link;
        u.link_time = e.time;
        u.link_pending = true;
      }
      break;
    case site::UnitEvent::Kind::control_result:
      break;  // our own commands are answered through the gate's callback
    case site::UnitEvent::Kind::unit_added:
    case site::UnitEvent::Kind::unit_removed:
      break;  // above
  }
  if (u.state_pending && due(urgent, u.state_stamped, u.last_state, e.time,
                             config.state_interval_s)) {
    u.state_pending = false;
    u.state_due = true;
  }
  if (u.document_pending && due(false, u.document_stamped, u.last_document, e.time,
                                config.document_interval_s)) {
    u.document_pending = false;
    u.document_due = true;
  }
  if (u.link_pending && due(false, u.link_stamped, u.last_link, e.time,
                            config.link_interval_s)) {
    u.link_pending = false;
    u.link_due = true;
  }
}

void MqttOutput::Core::on_publish(int mid) {
  std::unique_lock<std::mutex> lock(mu);
  const auto retained = retained_mids.find(mid);
  if (offline_mid >= 0 && mid == offline_mid) {
    offline_acked = true;
  } else if (retained != retained_mids.end()) {
    units[static_cast<size_t>(retained->second.first)]
        .busy[static_cast<int>(retained->second.second)] = false;
    retained_mids.erase(retained);
  } else if (reliable_mids.count(mid) > 0) {
    // The broker has it: the journal may forget it.
    journal.done(reliable_mids[mid]);
    reliable_mids.erase(mid);
    if (reliable_mids.empty()) stale = false;
  } else if (ignored_mids.erase(mid) == 0 && flushing) {
    // Its publisher has not settled it yet.
    early_acks.insert(mid);
  }
  flush(lock);
  changed.notify_all();
}

void MqttOutput::handle(const site::UnitEvent& event) {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->on_event(event);
  core_->sync_journal(lock, false);
  core_->flush(lock);
}

void MqttOutput::dropped(long count) {
  // Only documents and link tables are ever dropped before us; the next ones replace them.
  (void)count;
}

}  // namespace mqtt
