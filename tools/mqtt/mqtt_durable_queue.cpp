// The durable queue: alarm events and command answers in order, bounded (the oldest dropped and
// counted), each in the journal before it counts as queued; the journal synced outside `mu`.
#include "tools/mqtt/mqtt_core.h"

#include <algorithm>

#include <unistd.h>

namespace mqtt {

void MqttOutput::Core::queue_reliable(Reliable r) {
  // The serial goes on across restarts (with a journal): consumers drop what they have seen.
  r.serial = next_serial++;
  if (!r.payload.empty() && r.payload.back() == '}')
    r.payload.insert(r.payload.size() - 1, ",\"serial\":" + std::to_string(r.serial));
  if (journal.is_open() && !journal.append(r.serial, r.topic, r.payload))
    log_once("cannot write the MQTT journal: events wait in memory only");
  keep_reliable(std::move(r));
}

void MqttOutput::Core::keep_reliable(Reliable r) {
  if (reliable.size() >= config.alarm_backlog) {
    // The present matters more than the oldest history: the oldest event goes. A command's
    // answer goes before any alarm event, so that a flood of commands cannot push alarms out.
    auto victim = std::find_if(reliable.begin(), reliable.end(),
                               [](const Reliable& e) { return e.unit < 0; });
    if (victim == reliable.end()) victim = reliable.begin();
    const Reliable& oldest = *victim;
    if (oldest.unit >= 0) {
      ++dropped_alarms;
      Unit& u = units[static_cast<size_t>(oldest.unit)];
      ++u.state.alarm_events_dropped;
      u.state_pending = u.state_due = true;
    }
    journal.done(oldest.serial);
    reliable.erase(victim);
    if (!backlog_full_logged) {
      backlog_full_logged = true;
      log("the backlog of alarm events is full (" + std::to_string(config.alarm_backlog) +
          "): the oldest are dropped and counted in each unit's state");
    }
  }
  reliable.push_back(std::move(r));
}

// What was appended goes to the disk at most this far apart (and at the end). Called and
// returns with `lock` (on `mu`) held; the disk's sync runs without it, so the library's
// callbacks never wait for the disk.
void MqttOutput::Core::sync_journal(std::unique_lock<std::mutex>& lock, bool now) {
  if (!journal.dirty()) return;
  const auto t = std::chrono::steady_clock::now();
  if (!now && t - last_sync < kJournalSync) return;
  last_sync = t;
  const int fd = journal.take_dirty();
  lock.unlock();
  ::fdatasync(fd);
  lock.lock();
}

// The journal opened and what a run before this one left read back; with `mu` held, before the
// first connection. False with the reason when the file cannot be used.
bool MqttOutput::Core::open_journal(std::string& why) {
  if (config.journal_dir.empty() || journal.is_open()) return true;
  // Only this site's own event topics are sent again: an entry for any other topic (a
  // wildcard, an empty one, another gateway's commands, a response topic whose correlation
  // data is gone) is dropped.
  auto own_topic = [this](const std::string& topic) {
    for (const Unit& u : units)
      if (topic == u.base + "/alarm" || topic == u.base + "/control/result") return true;
    return false;
  };
  if (!journal.open(config.journal_dir + "/" + site.name + ".mqtt-journal", own_topic, why))
    return false;
  if (journal.skipped_lines() > 0)
    log(std::to_string(journal.skipped_lines()) +
        " lines of the MQTT journal could not be read and were skipped");
  if (journal.foreign_entries() > 0)
    log(std::to_string(journal.foreign_entries()) +
        " entries of the MQTT journal were for topics not this site's and were dropped");
  // What a run before this one left unacknowledged goes first, in its order.
  for (const AlarmJournal::Entry& e : journal.waiting()) {
    int unit = -1;
    for (size_t i = 0; i < units.size(); ++i)
      if (e.topic == units[i].base + "/alarm") unit = static_cast<int>(i);
    keep_reliable(Reliable{e.topic, e.payload, unit, e.serial});
  }
  next_serial = journal.next_serial();
  if (!journal.waiting().empty())
    log(std::to_string(journal.waiting().size()) +
        " alarm events and answers from the journal wait for the broker");
  return true;
}

}  // namespace mqtt
