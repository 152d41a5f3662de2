/*
 * Feeds JSON settings to the device and to the two reader functions behind it, and compares the
 * printed lines exactly, as well as the maps they fill. The mode is read first and is kept between
 * calls; in mode 3 the threshold table is then read, which gives each key an alarm text and, where
 * present, a signal name. Levels and values belong to the host and are only shown. Values of the
 * wrong kind are reported or passed over without an exception, and the host's sink receives the
 * settings unchanged.
 */
#include <map>
#include <sstream>
#include <string>

#include "device/settings.h"
#include "fixture.h"

namespace {

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::Reader reader;
  // A failed parse is recorded but does not stop the test, which then goes on with whatever the
  // reader left in the value.
  EXPECT_TRUE(reader.parse(text, v)) << text;
  return v;
}

}  // namespace

TEST(Settings, ModeAndDiagnosticLines) {
  struct Case {
    const char* settings;
    int mode;
    const char* output;
  };
  // A device starts in mode 1, so that is the result wherever no usable b_mode is given. Text is
  // read as a leading number: " 12x" gives 12 and "abc" gives 0. "here 1" appears in mode 3 and
  // "here 2" once a thresholdSetting is there as well. A list in its place gets a skip line, while
  // a plain number ends the reading silently.
  const Case cases[] = {
      {R"({})", 1, ""},
      {R"({"appSetting": null})", 1, ""},
      {R"({"appSetting": "b_mode"})", 1, ""},
      {R"({"appSetting": {}})", 1, ""},
      {R"({"appSetting": {"b_mode": 3}})", 3, "InitSetting 77 b_mode_:3\nhere 1\n"},
      {R"({"appSetting": {"b_mode": "3"}})", 3, "InitSetting 77 b_mode_:3\nhere 1\n"},
      {R"({"appSetting": {"b_mode": 0}})", 0, "InitSetting 77 b_mode_:0\n"},
      {R"({"appSetting": {"b_mode": "abc"}})", 0, "InitSetting 77 b_mode_:0\n"},
      {R"({"appSetting": {"b_mode": " 12x"}})", 12, "InitSetting 77 b_mode_:12\n"},
      {R"({"appSetting": {"b_mode": -1}})", -1, "InitSetting 77 b_mode_:-1\n"},
      {R"({"appSetting": {"b_mode": 2}, "thresholdSetting": {"K": {"ID": 1}}})", 2,
       "InitSetting 77 b_mode_:2\n"},
      // A kind that has no text is skipped, never thrown into the host.
      {R"({"appSetting": {"b_mode": [3]}})", 1,
       "InitSetting skipped b_mode: not a number or text\n"},
      {R"({"appSetting": {"b_mode": {"v": 3}}})", 1,
       "InitSetting skipped b_mode: not a number or text\n"},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": [1, 2]})", 3,
       "InitSetting 77 b_mode_:3\nhere 1\nhere 2\nInitSetting skipped thresholdSetting: not an "
       "object\n"},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": 5})", 3,
       "InitSetting 77 b_mode_:3\nhere 1\nhere 2\n"},
  };
  for (const Case& c : cases) {
    DeviceFixture f;
    // A recognisable id: it must turn up in the printed line and, after the call, in the record's
    // device_id.
    f.device.data_id_ = 77;
    bool result = false;
    const std::string out =
        DeviceFixture::stdout_of([&] { result = f.device.InitSetting(parse(c.settings)); });
    EXPECT_EQ(out, c.output) << c.settings;
    EXPECT_EQ(f.device.b_mode_, c.mode) << c.settings;
    EXPECT_TRUE(result) << c.settings;
    // The host's master gets the same settings in every case.
    ASSERT_EQ(f.sink.settings.size(), 1u) << c.settings;
    // Compared with a fresh parse of the same text, so a reader that altered the settings on the
    // way to the host would be noticed.
    EXPECT_EQ(f.sink.settings[0], parse(c.settings));
    EXPECT_EQ(f.device.data_.device_id, 77u);
  }
}

TEST(Settings, ThresholdTableInModeThree) {
  DeviceFixture f;
  f.device.data_id_ = 4242;
  const std::string out = DeviceFixture::stdout_of([&] {
    // Each key stands for one kind of entry: K lacks one member, L is not an object, M is empty,
    // and N mixes wrong kinds with a null.
    f.device.InitSetting(parse(R"({
      "appSetting": {"b_mode": 3},
      "thresholdSetting": {
        "K": {"SignalName": "S", "NMAlarmID": 12, "ID": "A"},
        "L": 7,
        "M": {},
        "N": {"SignalName": ["x"], "NMAlarmID": {"a": 1}, "ID": null, "SignalNumber": 9}
      }})"));
  });
  // The alarm text is NMAlarmID, ID and SignalNumber, each followed by a semicolon, and an absent
  // part leaves its place empty: K gives "12;A;;". A null counts as missing, whereas a list or
  // object is reported as skipped. A missing SignalName gets no line, as M shows. L prints its key
  // and nothing more.
  EXPECT_EQ(out,
            "InitSetting 4242 b_mode_:3\n"
            "here 1\n"
            "here 2\n"
            "here K\n"
            "4242 SignalNumber is missing\n"
            "mobile:K:12;A;; level:0 value:0\n"
            "here L\n"
            "here M\n"
            "4242 NMAlarmID is missing\n"
            "4242 ID is missing\n"
            "4242 SignalNumber is missing\n"
            "mobile:M:;;; level:0 value:0\n"
            "here N\n"
            "InitSetting skipped N SignalName: not a number or text\n"
            "InitSetting skipped N NMAlarmID: not a number or text\n"
            "4242 ID is missing\n"
            "mobile:N:;;9; level:0 value:0\n");
  // M has no name and N's is a list, so neither adds an empty entry.
  EXPECT_EQ(f.device.signal_names_, (std::map<std::string, std::string>{{"K", "S"}}));
  // L is left out because it is not an object, while M is stored although all its parts are empty.
  EXPECT_EQ(f.device.alarm_ids_, (std::map<std::string, std::string>{
                                     {"K", "12;A;;"}, {"M", ";;;"}, {"N", ";;9;"}}));
  // The line shows the host's level and value without adding the keys to its maps.
  EXPECT_TRUE(f.device.threshold_levels_.empty());
  EXPECT_TRUE(f.device.threshold_values_.empty());
  EXPECT_EQ(f.sink.settings.size(), 1u);
}

TEST(Settings, ThresholdLineShowsTheHostsLevelAndValue) {
  DeviceFixture f;
  f.device.data_id_ = 1;
  // Set before the call, as the host would have them. 1.5 is exact in a float, so it prints
  // without rounding digits.
  f.device.threshold_levels_["T"] = -2;
  f.device.threshold_values_["T"] = 1.5f;
  f.device.signal_names_["T"] = "old";
  const std::string out = DeviceFixture::stdout_of([&] {
    f.device.InitSetting(parse(R"({"appSetting": {"b_mode": 3},
      "thresholdSetting": {"T": {"SignalName": "new", "NMAlarmID": "n", "ID": 2, "SignalNumber": "s"}}})"));
  });
  // The number 2 and the texts around it are joined alike, so a member's JSON kind does not show
  // in the result.
  EXPECT_NE(out.find("mobile:T:n;2;s; level:-2 value:1.5\n"), std::string::npos) << out;
  EXPECT_EQ(f.device.signal_names_["T"], "new");
  EXPECT_EQ(f.device.threshold_levels_, (std::map<std::string, int>{{"T", -2}}));
  EXPECT_EQ(f.device.threshold_values_, (std::map<std::string, float>{{"T", 1.5f}}));
}

// The settings reader on its own: lines into the stream it is given, the host's maps only read.
TEST(Settings, ReaderWithoutADevice) {
  const Json::Value settings = parse(R"({"appSetting": {"b_mode": "3"},
    "thresholdSetting": {"A": {"NMAlarmID": 1, "ID": 2, "SignalNumber": 3, "SignalName": "a"},
                         "B": {"ID": 5}}})");
  std::ostringstream out;
  int mode = 1;
  // The id here is 9 and in the next call 7, so the output shows that each reader prints the id it
  // was given.
  velmora::read_mode(settings, 9, mode, out);
  EXPECT_EQ(mode, 3);

  // The entry "old" has no counterpart in the settings; it must survive, since reading adds or
  // replaces keys and does not clear the map.
  std::map<std::string, std::string> names{{"old", "kept"}}, ids;
  // A has a level but no value and B the reverse, so each line shows one real figure and one 0 for
  // the absent key. Z has no threshold entry and must not be printed.
  const std::map<std::string, int> levels{{"A", 4}, {"Z", 1}};
  const std::map<std::string, float> values{{"B", 0.25f}};
  velmora::read_threshold_setting(settings, 7, {names, ids, levels, values}, out);
  EXPECT_EQ(out.str(),
            "InitSetting 9 b_mode_:3\n"
            "here 1\nhere 2\n"
            "here A\nmobile:A:1;2;3; level:4 value:0\n"
            "here B\n7 NMAlarmID is missing\n7 SignalNumber is missing\n"
            "mobile:B:;5;; level:0 value:0.25\n");
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"old", "kept"}, {"A", "a"}}));
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"A", "1;2;3;"}, {"B", ";5;;"}}));
  EXPECT_EQ(levels, (std::map<std::string, int>{{"A", 4}, {"Z", 1}}));
  EXPECT_EQ(values, (std::map<std::string, float>{{"B", 0.25f}}));

  // No appSetting, or no b_mode in it: the mode stays and nothing is printed.
  for (const char* text : {R"({})", R"({"appSetting": {"mode": 0}})"}) {
    std::ostringstream quiet;
    // 2 is neither the device's starting mode nor the one that opens the table, so a reset to
    // either would show.
    int unchanged = 2;
    velmora::read_mode(parse(text), 9, unchanged, quiet);
    EXPECT_EQ(unchanged, 2) << text;
    EXPECT_EQ(quiet.str(), "") << text;
  }
}

// The second settings carry no appSetting, so the table is read only because the device kept mode
// 3 from the first call. Code that resets the mode on each call would break this.
TEST(Settings, ModeThreeFromAnEarlierCallStillReadsTheTable) {
  DeviceFixture f;
  DeviceFixture::stdout_of([&] { f.device.InitSetting(parse(R"({"appSetting": {"b_mode": 3}})")); });
  const std::string out = DeviceFixture::stdout_of([&] {
    f.device.InitSetting(parse(R"({"thresholdSetting": {"K": {"NMAlarmID": 1, "ID": 2, "SignalNumber": 3}}})"));
  });
  // There is no "InitSetting" line this time, since that one is printed only when a b_mode is
  // present.
  EXPECT_EQ(out, "here 1\nhere 2\nhere K\nmobile:K:1;2;3; level:0 value:0\n");
  EXPECT_EQ(f.device.alarm_ids_["K"], "1;2;3;");
  EXPECT_EQ(f.sink.settings.size(), 2u);
}
