// The edge node's messages: the engine's events kept as each unit's latest values, then on the
// session's thread the births, data by exception and deaths they call for; and what arrives
// from a host (rebirth requests, writes, the primary host's state).
#include "tools/sparkplug/sparkplug_core.h"

#include <cstring>

#include "tools/mqtt/payloads.h"
#include "tools/site/control_request.h"
#include "tools/sparkplug/sparkplug_commands.h"

namespace sparkplug {

// Call with `mu` held and drop the pointer before releasing it: adding a unit or the sweep in
// publish_due moves the elements. Removed units are passed over, so one awaiting its DDEATH can
// stand beside a new unit of the same name.
SparkplugOutput::Core::Unit* SparkplugOutput::Core::find(const std::string& name) {
  for (Unit& u : units)
    if (u.name == name && !u.removed) return &u;
  return nullptr;
}

SparkplugOutput::Core::Unit& SparkplugOutput::Core::add_unit(const std::string& name) {
  Unit u;
  u.name = name;
  // Slots only count up and are not reused, so an alias of a removed unit cannot come to mean a
  // point of a later one.
  u.slot = next_slot++;
  units.push_back(std::move(u));
  return units.back();
}

// Only records what happened, under `mu`; the session's thread turns the flags into messages in
// publish_due.
void SparkplugOutput::handle(const site::UnitEvent& e) {
  Core& c = *core_;
  std::lock_guard<std::mutex> lock(c.mu);
  using Kind = site::UnitEvent::Kind;
  if (e.kind == Kind::unit_removed) {
    // Its death goes on the next pass; a changed unit comes back under a new slot, its
    // aliases those of a new device.
    if (Core::Unit* u = c.find(e.unit)) {
      u->removed = true;
      u->went_offline = true;
    }
    return;
  }
  if (e.kind == Kind::unit_added) {
    // A second add of a unit already present is ignored.
    if (c.find(e.unit) == nullptr) c.add_unit(e.unit);
    return;
  }
  Core::Unit* u = c.find(e.unit);
  if (u == nullptr) return;
  switch (e.kind) {
    case Kind::cycle_completed:
      ++c.cycles;
      u->online = true;
      if (e.values) {
        u->latest = e.values;
        u->latest_time = e.time;
        u->fresh = true;
      }
      break;
    case Kind::online: u->online = true; break;
    case Kind::offline:
      // Its next birth waits for values read after its return.
      u->online = false;
      // Kept apart from `online`, so that a unit which drops and returns between two passes still
      // gets its DDEATH and a new DBIRTH.
      u->went_offline = true;
      u->latest.reset();
      u->fresh = false;
      break;
    default: break;
  }
}

// Runs 0 to 255 and then 0 again. A number is taken when its payload is built, so messages must go
// out in the order they were built.
unsigned SparkplugOutput::Core::next_seq() {
  const unsigned s = seq;
  seq = (seq + 1) % 256;
  return s;
}

// Takes `mu` itself after the library call, so the caller must not hold it. Only messages the
// library accepted are counted, topic and payload bytes together.
void SparkplugOutput::Core::publish(const std::string& t, const std::string& payload, int qos,
                                    int* mid) {
  const int rc = mosquitto_publish(mosq, mid, t.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, false);
  std::lock_guard<std::mutex> lock(mu);
  if (rc != MOSQ_ERR_SUCCESS) return;
  ++messages;
  bytes += static_cast<long>(t.size() + payload.size());
}

void SparkplugOutput::Core::publish_due() {
  struct Out {
    std::string topic;
    std::string payload;
  };
  // Messages are built under `mu` and sent in the same order once it is released, since publish
  // locks it again.
  std::vector<Out> out;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!connected) return;
    // Clearing node_born makes this same pass send the NBIRTH and the DBIRTHs again, still with
    // the session's bdSeq, which the will also carries.
    if (rebirth_due) {
      rebirth_due = false;
      node_born = false;
    }
    // Unit flags are left as they are while the node waits for its primary host.
    if (!node_born && !host_online) return;
    // Counts the units that can be born: heard by the engine and with values read. After an
    // offline event that takes a cycle that brings values.
    long online = 0;
    for (const Unit& u : units)
      if (!u.removed && u.online && u.latest) ++online;
    const auto now = site::WallClock::now();
    if (!node_born) {
      // The node's birth starts seq again at 0; every unit is born after it.
      seq = 0;
      NodeState n{bd_seq, online, cycles};
      out.push_back({topic("NBIRTH"), node_birth(n, now, next_seq())});
      node_born = true;
      units_online_told = online;
      // The NBIRTH voids the earlier DBIRTHs. With two units ready, it has seq 0 and their births
      // 1 and 2; a unit that went offline just before gets no DDEATH in this pass.
      for (Unit& u : units) u.born = false;
    }
    for (Unit& u : units) {
      if (u.born && u.went_offline)
        out.push_back({topic("DDEATH", u.name), device_death(now, next_seq())});
      // Going offline has reset `latest`, so `born` must fall before the branches below: the DDATA
      // branch dereferences `latest` without a test.
      if (u.went_offline) u.born = false;
      u.went_offline = false;
      if (u.removed) continue;
      if (!u.born && u.online && u.latest) {
        out.push_back({topic("DBIRTH", u.name),
                       device_birth(u.slot, *u.latest, u.result, u.latest_time, next_seq())});
        // The birth carries all current values and the last command's answer, so nothing is left
        // due for a DDATA.
        u.born = true;
        u.told = u.latest;
        u.fresh = false;
        u.result_due = false;
      } else if (u.born && (u.fresh || u.result_due)) {
        // By exception: a cycle that changed nothing sends nothing, and takes no seq.
        std::string data = device_data(u.slot, *u.told, *u.latest,
                                       u.result_due ? &u.result : nullptr,
                                       u.fresh ? u.latest_time : now, seq);
        u.told = u.latest;
        u.fresh = false;
        u.result_due = false;
        if (!data.empty()) {
          // device_data was given the current seq without taking it. At seq 7 an empty result
          // leaves 7 for the next message; a DDATA uses 7 and leaves 8.
          next_seq();
          out.push_back({topic("DDATA", u.name), std::move(data)});
        }
      }
    }
    // Removed units go only now, after the loop above has given a born one its DDEATH.
    std::vector<Unit> kept;
    for (Unit& u : units)
      if (!u.removed) kept.push_back(std::move(u));
    units.swap(kept);
    // After an NBIRTH the two are equal, as the birth already told the count, so no NDATA follows
    // it.
    if (online != units_online_told) {
      units_online_told = online;
      out.push_back({topic("NDATA"), node_data(NodeState{bd_seq, online, cycles}, now, next_seq())});
    }
  }
  for (const Out& o : out) publish(o.topic, o.payload);
}

void SparkplugOutput::Core::on_message(const mosquitto_message* m) {
  if (m == nullptr || m->topic == nullptr) return;
  const std::string t = m->topic;
  if (!config.primary_host.empty() && t == state_topic(config.primary_host)) return host_state(m);
  if (t == topic("NCMD")) return node_command(m);
  // With the slash included, the rest of the topic is the unit's name. A topic that matches none
  // of the three is ignored.
  const std::string dcmd = topic("DCMD") + "/";
  if (t.compare(0, dcmd.size(), dcmd) == 0) return device_command(t.substr(dcmd.size()), m);
}

void SparkplugOutput::Core::node_command(const mosquitto_message* m) {
  bool rebirth = false;
  std::string why;
  // A negative length is raised to 0 before the cast, which would otherwise make it a huge size.
  if (!read_node_command(m->payload, static_cast<size_t>(std::max(0, m->payloadlen)), rebirth,
                         why)) {
    std::lock_guard<std::mutex> lock(mu);
    // config.log runs with `mu` held, so it must not call back into anything that locks it, such
    // as status().
    log("an NCMD was dropped: " + why);
    return;
  }
  if (!rebirth) return;
  std::lock_guard<std::mutex> lock(mu);
  log("a host asked for a rebirth");
  // Only marked here; publish_due acts on it after the library's loop returns.
  rebirth_due = true;
}

// May run on another thread, through a command's `done`. An answer for a unit since removed is
// dropped, and of two answers between passes the later one is told.
void SparkplugOutput::Core::answer(const std::string& unit, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu);
  if (Unit* u = find(unit)) {
    u->result = text;
    u->result_due = true;
  }
}

void SparkplugOutput::Core::device_command(const std::string& unit, const mosquitto_message* m) {
  int slot = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    const Unit* u = find(unit);
    if (u == nullptr) {
      log("a DCMD for " + site::quoted_part(unit, 64) + ", no unit of this node, was dropped");
      return;
    }
    // Copied out because the pointer is not valid once `mu` is released.
    slot = u->slot;
  }
  std::vector<DeviceWrite> writes;
  std::string why;
  if (!read_device_command(m->payload, static_cast<size_t>(std::max(0, m->payloadlen)), slot,
                           writes, why)) {
    std::lock_guard<std::mutex> lock(mu);
    log("a DCMD for unit " + unit + " was dropped: " + why);
    return;
  }
  // Writes stand alone: a refused one is logged and answered, and the next is still tried.
  for (DeviceWrite& w : writes) {
    if (!w.ok) {
      {
        std::lock_guard<std::mutex> lock(mu);
        log("unit " + unit + ": a DCMD write was refused: " + w.error);
      }
      answer(unit, mqtt::control_error_json("", "", w.error));
      continue;
    }
    // Copied before submit moves the command away, as the callback and the refusal below both need
    // it.
    const std::string label = w.command.label;
    if (gate == nullptr) {
      const std::string refusal = "control is not allowed on this gateway (--allow-control)";
      {
        std::lock_guard<std::mutex> lock(mu);
        log("unit " + unit + ": DCMD " + label + " refused: " + refusal);
      }
      answer(unit, mqtt::control_error_json("", label, refusal));
      continue;
    }
    w.command.unit = unit;
    // The outcome may arrive after the output is gone. A weak pointer lets the callback find that
    // out and do nothing, without keeping the Core alive.
    std::weak_ptr<Core> weak = shared_from_this();
    w.command.done = [weak, unit, label](const site::ControlOutcome& outcome) {
      if (auto core = weak.lock()) core->answer(unit, mqtt::control_result_json("", label, outcome));
    };
    std::string error;
    // Called with `mu` free, since an outcome delivered from within submit would lock it in
    // answer.
    if (!gate->submit(std::move(w.command), error)) {
      {
        std::lock_guard<std::mutex> lock(mu);
        log("unit " + unit + ": DCMD " + label + " refused: " + error);
      }
      answer(unit, mqtt::control_error_json("", label, error.empty() ? "refused" : error));
    }
  }
}

void SparkplugOutput::Core::host_state(const mosquitto_message* m) {
  HostState state;
  std::string why;
  if (!read_host_state(m->payload, static_cast<size_t>(std::max(0, m->payloadlen)), state, why)) {
    std::lock_guard<std::mutex> lock(mu);
    log("the primary host's STATE was dropped: " + why);
    return;
  }
  // An older state than one already seen (a retained one crossing a newer one) says nothing.
  if (state.timestamp != 0 && state.timestamp < host_time) return;
  // After 2000, a state stamped 1500 is dropped but 2000 again passes. That matters on
  // reconnecting: host_online starts false there, and the same retained state must be able to set
  // it.
  host_time = state.timestamp;
  // A repeated state does nothing, so an offline host seen right after connecting causes no
  // NDEATH.
  if (state.online == host_online) return;
  host_online = state.online;
  std::lock_guard<std::mutex> lock(mu);
  if (state.online) {
    log("the primary host " + config.primary_host + " is online: births follow");
    return;
  }
  // The host that would read the data is gone: the node says its death and starts a new
  // session, whose births wait for the host's return.
  log("the primary host " + config.primary_host + " went offline: NDEATH, and a new session");
  // The broker discards the will on a clean disconnect, so the death is sent explicitly, with the
  // bdSeq of this session's will.
  const std::string death = node_death(bd_seq, site::WallClock::now());
  // Straight to the library, because publish would lock `mu`, already held here.
  mosquitto_publish(mosq, nullptr, topic("NDEATH").c_str(), static_cast<int>(death.size()),
                    death.data(), 1, false);
  mosquitto_disconnect(mosq);
}

}  // namespace sparkplug
