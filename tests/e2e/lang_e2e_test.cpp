// The table in English or in Chinese: `--lang en` prints ASCII only, `--lang zh` the unit's own
// names as the document has them, and without --lang the locale chooses.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "scenario.h"

using e2e::host;
using e2e::run;

namespace {

// The offset of the first byte that is not ASCII, or npos.
size_t first_non_ascii(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  return std::string::npos;
}

// velmora-host in an environment of nothing but the given locale variables (no VELMORA_*).
e2e::Result host_in_locale(const std::vector<std::string>& locale,
                           const std::vector<std::string>& args) {
  std::vector<std::string> argv{"env", "-i"};
  argv.insert(argv.end(), locale.begin(), locale.end());
  argv.push_back(VELMORA_HOST_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

}  // namespace

TEST(TableLanguage, PollInEnglishPrintsAsciiOnlyAndInChineseTheUnitsNames) {
  e2e::TempDir dir;
  const std::string scenario = dir.write("scenario.json", e2e::kEveryBlockScenario);
  const std::string history = dir.file("history.bin");

  const auto en = host({"poll", "--cycles", "1", "--table", "--lang", "en", "--scenario",
                        scenario, "--history", history});
  ASSERT_EQ(en.exit_code, 0) << en.err;
  ASSERT_NE(en.out.find("Signals at "), std::string::npos) << en.out;
  const size_t bad = first_non_ascii(en.out);
  EXPECT_EQ(bad, std::string::npos) << en.out.substr(bad == std::string::npos ? 0 : bad, 80);
  // Labels, units and status texts in English; the alarm of the scenario first.
  EXPECT_TRUE(std::regex_search(
      en.out, std::regex("Active alarms \\(1\\)\n  Refrigerant pump inlet pressure sensor "
                         "fault +Alarm\n")))
      << en.out;
  EXPECT_TRUE(std::regex_search(en.out,
                                std::regex("\n  Return air temperature, average +23\\.1 degC\n")));
  EXPECT_TRUE(std::regex_search(en.out, std::regex("\n  Total power factor +0\\.87\n")));
  EXPECT_TRUE(std::regex_search(en.out, std::regex("\n  Alarm indicator lamp +On\n")));
  EXPECT_TRUE(std::regex_search(en.out, std::regex("\n  High pressure switch +Open\n")));
  EXPECT_TRUE(std::regex_search(en.out, std::regex("\n  Unit energy, total +1000 kWh\n")));

  // The same cycle in Chinese, as the table has always shown it.
  const auto zh = host({"decode", "--table", "--lang", "zh", history});
  ASSERT_EQ(zh.exit_code, 0) << zh.err;
  EXPECT_TRUE(std::regex_search(zh.out, std::regex("\n  室内机状态回风平均温度 +23\\.1\n")));
  EXPECT_TRUE(std::regex_search(zh.out, std::regex("\n  室内机状态告警指示灯 +开启\n")));
  EXPECT_TRUE(std::regex_search(zh.out, std::regex("\n  压机系统A状态高压开关状态 +断开\n")));
  EXPECT_EQ(zh.out.find("Return air temperature"), std::string::npos);

  // decode in English: the same rows as poll printed (after the plug-in's own lines and the time).
  const auto decoded = host({"decode", "--table", "--lang", "en", history});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  const size_t rows = en.out.find("Active alarms");
  ASSERT_NE(decoded.out.find("Active alarms"), std::string::npos) << decoded.out;
  EXPECT_EQ(decoded.out.substr(decoded.out.find("Active alarms")), en.out.substr(rows));
}

// Without --lang: English where the locale names another language, Chinese where it names
// Chinese or none; LC_ALL before LC_MESSAGES before LANG; --lang before the locale.
TEST(TableLanguage, TheLocaleChoosesWithoutLang) {
  e2e::TempDir dir;
  const std::string history = dir.file("history.bin");
  ASSERT_EQ(host({"poll", "--cycles", "1", "--history", history}).exit_code, 0);
  const struct {
    std::vector<std::string> locale;
    std::vector<std::string> lang;
    bool english;
  } cases[] = {
      {{"LANG=en_US.UTF-8"}, {}, true},
      {{"LANG=de_DE.UTF-8"}, {}, true},
      {{"LANG=zh_CN.UTF-8"}, {}, false},
      {{"LANG=C.UTF-8"}, {}, false},
      {{}, {}, false},
      {{"LANG=zh_CN.UTF-8", "LC_ALL=en_GB.UTF-8"}, {}, true},
      {{"LANG=en_US.UTF-8", "LC_MESSAGES=zh_TW.UTF-8"}, {}, false},
      {{"LANG=en_US.UTF-8"}, {"--lang", "zh"}, false},
      {{"LANG=zh_CN.UTF-8"}, {"--lang", "en"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"decode", "--table"};
    args.insert(args.end(), c.lang.begin(), c.lang.end());
    args.push_back(history);
    std::string trace;
    for (const auto& v : c.locale) trace += v + " ";
    for (const auto& v : c.lang) trace += v + " ";
    SCOPED_TRACE(trace);
    const auto r = host_in_locale(c.locale, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NE(r.out.find("Signals at "), std::string::npos) << r.out;
    EXPECT_EQ(first_non_ascii(r.out) == std::string::npos, c.english);
    EXPECT_EQ(r.out.find("Return air temperature, average") != std::string::npos, c.english);
  }
}

TEST(TableLanguage, AnUnknownLanguageIsAUsageError) {
  const auto r = host({"decode", "--table", "--lang", "fr", "/nonexistent"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--lang 'fr' is not valid: give en or zh"), std::string::npos) << r.err;
}
