#include "tools/simulator/unit_model.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr const char* kFaultNames[kFaultCount] = {
    "fan_failure", "filter_clogging", "compressor_high_pressure", "water_leak", "smoke",
    "phase_loss",  "high_heat_load"};

constexpr double kPi = 3.14159265358979323846;

// Tenths of a unit as the unit's registers hold them (signed values in two's complement).
uint16_t tenths(double value) {
  const long t = std::lround(value * 10);
  return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(t, -32768L, 32767L)));
}
double from_tenths(uint16_t reg) { return static_cast<int16_t>(reg) / 10.0; }

// Dew point by the Magnus formula, good to a tenth of a degree over a room's range.
double dew_point(double t, double rh) {
  const double a = 17.62, b = 243.12;
  const double g = std::log(std::max(rh, 1.0) / 100.0) + a * t / (b + t);
  return b * g / (a - g);
}

void add_hours(UnitImage& image, int address, double& seconds) {
  // Whole hours reach the register as they pass; the rest waits for the next step.
  while (seconds >= 3600) {
    image.set_reg(address, static_cast<uint16_t>(image.reg(address) + 1));
    seconds -= 3600;
  }
}

}  // namespace

bool fault_named(const std::string& name, UnitFault& fault) {
  for (int i = 0; i < kFaultCount; ++i)
    if (name == kFaultNames[i]) {
      fault = static_cast<UnitFault>(i);
      return true;
    }
  return false;
}

const char* fault_name(UnitFault fault) { return kFaultNames[static_cast<int>(fault)]; }

UnitModel::UnitModel(const ModelParams& params, std::vector<FaultEvent> events)
    : p_(params),
      events_(std::move(events)),
      noise_(params.seed),
      return_c_(params.start_return_c),
      supply_c_(params.start_return_c - 6),
      humidity_(params.start_humidity) {
  std::stable_sort(events_.begin(), events_.end(),
                   [](const FaultEvent& a, const FaultEvent& b) { return a.at_s < b.at_s; });
}

void UnitModel::set_pinned(std::vector<std::pair<int, uint8_t>> bits,
                           std::vector<std::pair<int, uint16_t>> registers) {
  pinned_bits_ = std::move(bits);
  pinned_registers_ = std::move(registers);
}

void UnitModel::advance_to(double model_s, UnitImage& image) {
  while (time_s_ + 1 <= model_s) step(image);
}

void UnitModel::apply_events() {
  while (next_event_ < events_.size() && events_[next_event_].at_s <= time_s_) {
    const FaultEvent& e = events_[next_event_++];
    faults_[static_cast<int>(e.fault)] = !e.repair;
    if (e.fault == UnitFault::filter_clogging && e.repair) filter_s_ = 0;  // a new filter
  }
}

void UnitModel::control(const UnitImage& image, bool on) {
  const double set_c = from_tenths(image.reg(3501));
  const double error = return_c_ - set_c;
  const bool locked_out = fault(UnitFault::compressor_high_pressure) || fault(UnitFault::phase_loss);
  int want = stages_;
  if (!on || locked_out) {
    want = 0;
  } else if (error > p_.band_k / 2) {
    want = 2;
  } else if (error > 0) {
    want = std::max(stages_, 1);
  } else if (error < -p_.band_k / 2) {
    want = 0;
  } else {
    want = std::min(stages_, 1);
  }
  // The compressor (stage 1) keeps its minimum run and off times; a lock-out stops it at once,
  // as the unit's pressure switch does. The second stage is its capacity step and follows freely.
  const bool running = stages_ > 0;
  const bool starting = !running && want > 0, stopping = running && want == 0;
  if (starting && since_change_s_ < p_.min_off_s) want = 0;
  if (stopping && !locked_out && on && since_change_s_ < p_.min_run_s) want = 1;
  if ((stages_ > 0) != (want > 0)) since_change_s_ = 0;
  stages_ = want;

  heaters_ = 0;
  if (on && !fault(UnitFault::phase_loss)) {
    if (error < -1.5 * p_.band_k) heaters_ = 2;
    else if (error < -p_.band_k) heaters_ = 1;
  }
  const double humidity_set = from_tenths(image.reg(3505));
  if (!on || fault(UnitFault::water_leak))
    humidifier_ = false;
  else if (humidity_ < humidity_set - 5)
    humidifier_ = true;
  else if (humidity_ >= humidity_set)
    humidifier_ = false;
}

void UnitModel::alarm(UnitImage& image, Alarm& a, bool condition, double delay_s) {
  a.held_s = condition ? a.held_s + 1 : 0;
  image.set_bit(a.bit, condition && a.held_s >= delay_s ? 1 : 0);
}

void UnitModel::step(UnitImage& image) {
  apply_events();
  // Smoke stops the unit, as its fire interlock does; so does switching it off.
  const bool on = image.reg(3510) != 0 && !fault(UnitFault::smoke);
  control(image, on);

  // Air: the fan runs while the unit is on; a clogging filter takes a share of its airflow.
  if (fault(UnitFault::filter_clogging)) filter_s_ += 1;
  const double clog = std::min(1.0, filter_s_ / p_.filter_clog_s);
  airflow_ = !on || fault(UnitFault::fan_failure) ? 0 : 1 - 0.4 * clog;
  const double filter_pa = airflow_ > 0 ? 15 + 305 * clog : 0;

  const double hour = std::fmod(p_.start_hour + time_s_ / 3600, 24);
  double load = p_.load_kw * (1 + p_.load_swing * std::sin(2 * kPi * (hour - p_.peak_hour + 6) / 24));
  if (fault(UnitFault::high_heat_load)) load *= 2;
  const double fan_kw = airflow_ > 0 ? p_.fan_kw * airflow_ : 0;
  const double cooling = p_.stage_kw * stages_ * airflow_;
  const double heating = p_.heater_kw * heaters_;
  const double walls = p_.envelope_kw_per_k * (p_.outside_c - return_c_);
  return_c_ += (load + heating + fan_kw + walls - cooling) / p_.room_kj_per_k;
  const double air_kw_per_k = 1.2 * p_.rated_airflow_m3h * std::max(airflow_, 0.05) / 3600;
  const double supply_target = return_c_ - (cooling - heating) / air_kw_per_k;
  supply_c_ += (supply_target - supply_c_) / p_.supply_tau_s;
  humidity_ += (p_.moisture_pct_h + (humidifier_ ? p_.humidifier_pct_h : 0) -
                p_.dehumidify_pct_h * stages_ * airflow_ * (humidity_ - 30) / 50) / 3600;
  humidity_ = std::clamp(humidity_, 5.0, 95.0);

  // A compressor that cannot shed its heat (no airflow) draws more for the same cooling.
  power_kw_ = (stages_ > 0 ? p_.stage_kw * stages_ / p_.cop : 0) + fan_kw + heating +
              (humidifier_ ? 3.0 : 0);
  energy_kwh_ += power_kw_ / 3600;
  since_change_s_ += 1;
  if (on) run_s_[0] += 1;
  if (airflow_ > 0) run_s_[1] += 1;
  if (stages_ > 0) run_s_[2] += 1;
  if (heaters_ >= 1) run_s_[3] += 1;
  if (heaters_ >= 2) run_s_[4] += 1;
  if (humidifier_) run_s_[5] += 1;
  time_s_ += 1;

  // Alarms: each from the condition the unit's controller watches.
  const double d = p_.alarm_delay_s;
  alarm(image, high_temp_, return_c_ > from_tenths(image.reg(3506)), d);
  alarm(image, low_temp_, return_c_ < from_tenths(image.reg(3507)), d);
  alarm(image, high_humidity_, humidity_ > from_tenths(image.reg(3508)), d);
  alarm(image, low_humidity_, humidity_ < from_tenths(image.reg(3509)), d);
  alarm(image, supply_high_, on && supply_c_ > from_tenths(image.reg(3514)), d);
  alarm(image, airflow_loss_, on && airflow_ < 0.2, 10);
  alarm(image, filter_, filter_pa > 250, 10);
  const bool high_pressure = fault(UnitFault::compressor_high_pressure);
  image.set_bit(8101, high_pressure ? 1 : 0);  // discharge high pressure
  image.set_bit(8121, high_pressure ? 1 : 0);  // and the compressor locked out
  image.set_bit(7023, fault(UnitFault::water_leak) ? 1 : 0);
  image.set_bit(7022, fault(UnitFault::smoke) ? 1 : 0);
  image.set_bit(7019, fault(UnitFault::phase_loss) ? 1 : 0);  // supply A phase loss

  show(image, on);
  for (const auto& b : pinned_bits_) image.set_bit(b.first, b.second);
  for (const auto& r : pinned_registers_) image.set_reg(r.first, r.second);
}

void UnitModel::show(UnitImage& image, bool on) {
  std::normal_distribution<double> noise(0, 0.04);
  const double r[3] = {return_c_ + noise(noise_) - 0.1, return_c_ + noise(noise_),
                       return_c_ + noise(noise_) + 0.1};
  const double s[3] = {supply_c_ + noise(noise_) - 0.2, supply_c_ + noise(noise_),
                       supply_c_ + noise(noise_) + 0.2};
  const double rh = humidity_ + noise(noise_) * 5;
  image.set_reg(7011, tenths(r[0]));
  image.set_reg(7012, tenths(r[1]));
  image.set_reg(7013, tenths(r[2]));
  image.set_reg(7005, tenths((r[0] + r[1] + r[2]) / 3));
  image.set_reg(7090, tenths((r[0] + r[1] + r[2]) / 3));
  image.set_reg(7008, tenths(s[0]));
  image.set_reg(7009, tenths(s[1]));
  image.set_reg(7010, tenths(s[2]));
  image.set_reg(7003, tenths((s[0] + s[1] + s[2]) / 3));
  image.set_reg(7091, tenths((s[0] + s[1] + s[2]) / 3));
  image.set_reg(7006, tenths(rh));
  image.set_reg(7097, tenths(rh + 0.3));
  // Supply air leaves the coil cooler and so relatively more humid.
  const double supply_rh = std::min(95.0, rh * std::pow(1.07, return_c_ - supply_c_));
  image.set_reg(7015, tenths(supply_rh));
  image.set_reg(7098, tenths(supply_rh));
  image.set_reg(7080, tenths(dew_point(return_c_, humidity_)));
  image.set_reg(7087, tenths(power_kw_));
  image.set_reg(7089, static_cast<uint16_t>(std::lround(airflow_ > 0 ? p_.fan_kw * airflow_ * 1000 : 0)));
  image.set_reg(7033, static_cast<uint16_t>(std::lround(p_.rated_airflow_m3h * airflow_)));
  image.set_reg(7039, static_cast<uint16_t>(std::lround(1450 * airflow_)));
  const double clog = std::min(1.0, filter_s_ / p_.filter_clog_s);
  image.set_reg(7032, tenths(airflow_ > 0 ? 15 + 305 * clog : 0));

  // Running states: on/off, fan, damper, compressor and its liquid line valve, heaters,
  // humidifier, and the run-mode word.
  image.set_bit(7001, on ? 1 : 0);
  image.set_bit(7007, airflow_ > 0 ? 1 : 0);
  image.set_bit(7008, on ? 1 : 0);
  image.set_bit(8131, stages_ > 0 ? 1 : 0);
  image.set_bit(8132, stages_ > 0 ? 1 : 0);
  image.set_bit(7005, heaters_ >= 1 ? 1 : 0);
  image.set_bit(7006, heaters_ >= 2 ? 1 : 0);
  image.set_bit(7004, humidifier_ ? 1 : 0);
  uint16_t mode = 0;
  if (on) {
    if (stages_ > 0) mode |= 0x0001;                  // cooling
    if (heaters_ > 0) mode |= 0x0002;                 // heating
    if (humidifier_) mode |= 0x0004;                  // humidifying
    if (stages_ == 0 && heaters_ == 0) mode |= 0x0010;  // ventilating
  } else {
    mode |= fault(UnitFault::smoke) ? 0x0020 : 0x0040;    // stopped by fault, or by hand
  }
  image.set_reg(7001, mode);

  // Counters that only rise: energy in hundredths of a kWh (total and today), running hours.
  const double due = energy_kwh_ * 100 - energy_shown_;
  if (due >= 1) {
    const uint32_t add = static_cast<uint32_t>(due);
    energy_shown_ += add;
    for (int address : {8801, 8803}) {
      const uint32_t was = (static_cast<uint32_t>(image.reg(address)) << 16) | image.reg(address + 1);
      const uint32_t now = was + add;
      image.set_reg(address, static_cast<uint16_t>(now >> 16));
      image.set_reg(address + 1, static_cast<uint16_t>(now & 0xFFFF));
    }
  }
  add_hours(image, 7007, run_s_[0]);
  add_hours(image, 7029, run_s_[1]);
  add_hours(image, 8110, run_s_[2]);
  add_hours(image, 7030, run_s_[3]);
  add_hours(image, 7031, run_s_[4]);
  add_hours(image, 7020, run_s_[5]);
}

}  // namespace sim
