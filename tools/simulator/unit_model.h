#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tools/simulator/unit_image.h"

// A room and the unit that cools it, in model time, for a simulated unit whose values move as a
// real one's do. The equations, with every coefficient named in ModelParams:
//
//   heat load      Q_load(t) = load_kw * (1 + load_swing * sin(2 pi (h - peak_hour + 6) / 24)),
//                  h the hour of the model's day (start_hour at t = 0); high_heat_load doubles it
//   cooling        Q_cool = stage_kw * stages * airflow          (stages 0..2, airflow 0..1)
//   room air       dT_r/dt = (Q_load + Q_heat + Q_fan + Q_walls - Q_cool) / room_kj_per_k,
//                  Q_walls = envelope_kw_per_k * (outside_c - T_r)
//   supply air     T_s -> T_r - Q_cool / (1.2 kJ/m3K * rated_airflow_m3h / 3600),  lag supply_tau_s
//   humidity       dRH/dt = (moisture_pct_h + humidifier_pct_h * humidifier
//                            - dehumidify_pct_h * stages * (RH - 30) / 50) / 3600
//   fan, filter    airflow = 0 with the fan failed, falls to 0.6 as the filter clogs; the
//                  filter's pressure drop rises from 15 Pa to 320 Pa over filter_clog_s (its
//                  alarm above 250 Pa)
//
// The unit's controller reads its registers: on/off (3510), the return-air set-points (3501,
// 3505) and alarm limits (3506..3509, 3514). The compressor starts above the set-point and its
// second stage comes in at set-point + band/2; the second stage goes out at the set-point and the
// compressor below set-point - band/2, keeping its minimum run and off times;
// heaters come in below set-point - band; the humidifier below the humidity set-point - 5 %RH.
// An alarm point is raised when its condition has held for its delay and cleared when it ends.
//
// Deterministic: the model advances in whole steps of one model second, and its sensor noise
// comes from a generator seeded once, so one seed and one model time give one state.
namespace sim {

struct ModelParams {
  double load_kw = 18;          // the room's heat load at mid-day
  double load_swing = 0.15;     // the daily curve's amplitude, as a share of load_kw
  double peak_hour = 15;        // the hour of the highest load
  double start_hour = 9;        // the model's hour at t = 0
  double room_kj_per_k = 900;   // air and furnishings of the room
  double envelope_kw_per_k = 1.0;  // heat through walls and floor, per kelvin to outside_c
  double outside_c = 26;
  double stage_kw = 14;         // cooling of one compressor stage
  double cop = 3.2;             // cooling per kW of compressor power
  double fan_kw = 1.6;
  double heater_kw = 6;         // per heater (two)
  double band_k = 0.8;          // the controller's temperature band
  double min_run_s = 120;       // a compressor's minimum run time
  double min_off_s = 120;       // and minimum off time
  double rated_airflow_m3h = 18500;
  double supply_tau_s = 20;
  double moisture_pct_h = 2.0;     // moisture the room gains, %RH per hour
  double humidifier_pct_h = 12.0;
  double dehumidify_pct_h = 6.0;
  double filter_clog_s = 600;      // a clogging filter's pressure drop reaches its worst
  double alarm_delay_s = 30;       // temperature and humidity alarms
  double start_return_c = 24.5;
  double start_humidity = 48;
  uint32_t seed = 1;
};

enum class UnitFault {
  fan_failure, filter_clogging, compressor_high_pressure, water_leak, smoke, phase_loss,
  high_heat_load,
};
constexpr int kFaultCount = 7;
// The fault's name as scenarios write it ("fan_failure"); false when unknown.
bool fault_named(const std::string& name, UnitFault& fault);
const char* fault_name(UnitFault fault);

// A fault that starts (or is repaired) at a model time.
struct FaultEvent {
  double at_s = 0;
  UnitFault fault = UnitFault::fan_failure;
  bool repair = false;
};

class UnitModel {
 public:
  explicit UnitModel(const ModelParams& params, std::vector<FaultEvent> events = {});

  // Runs the model up to `model_s` (whole seconds; earlier times do nothing), reading the
  // controller's registers from the image and writing what the unit shows into it. The image's
  // mutex is the caller's. Points in `pinned` are written back as they were after each step:
  // what a scenario fixes wins over the model.
  void advance_to(double model_s, UnitImage& image);
  void set_pinned(std::vector<std::pair<int, uint8_t>> bits,
                  std::vector<std::pair<int, uint16_t>> registers);

  // What the model holds now, for tests and the page's demos.
  double time_s() const { return time_s_; }
  double return_c() const { return return_c_; }
  double supply_c() const { return supply_c_; }
  double humidity() const { return humidity_; }
  int stages() const { return stages_; }
  double energy_kwh() const { return energy_kwh_; }
  bool fault(UnitFault f) const { return faults_[static_cast<int>(f)]; }

 private:
  struct Alarm {
    int bit;
    double held_s = 0;
  };
  void step(UnitImage& image);
  void apply_events();
  void control(const UnitImage& image, bool on);
  void alarm(UnitImage& image, Alarm& a, bool condition, double delay_s);
  void show(UnitImage& image, bool on);

  ModelParams p_;
  std::vector<FaultEvent> events_;
  size_t next_event_ = 0;
  std::vector<std::pair<int, uint8_t>> pinned_bits_;
  std::vector<std::pair<int, uint16_t>> pinned_registers_;
  std::mt19937 noise_;

  double time_s_ = 0;
  double return_c_;
  double supply_c_;
  double humidity_;
  double filter_s_ = 0;     // how long the filter has been clogging
  double airflow_ = 1;      // share of the rated airflow
  int stages_ = 1;
  double since_change_s_ = 1e9;  // since the compressor last started or stopped
  int heaters_ = 0;
  bool humidifier_ = false;
  double energy_kwh_ = 0;
  double energy_shown_ = 0;  // energy already added to the unit's counters, hundredths of a kWh
  double power_kw_ = 0;
  double run_s_[6] = {};     // unit, fan, compressor, heater 1, heater 2, humidifier
  bool faults_[kFaultCount] = {};
  Alarm high_temp_{7043}, low_temp_{7044}, high_humidity_{7045}, low_humidity_{7046},
      supply_high_{7047}, airflow_loss_{7042}, filter_{7032};
};

}  // namespace sim
