// The log facade: level gate, one-time installation, and the console formatter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "utils/events.hpp"
#include "utils/log.hpp"
#include "utils/logging_desktop.hpp"

namespace dvr::log {
namespace {

// Checks which log calls reach an installed logger and with what fields, then how the console
// formatter lays out an event and its spans. The facade test sends macro calls through a capturing
// logger into a vector, while a counter shows whether the arguments were evaluated at all. The
// tests touch process-wide state: the facade's logger, NO_COLOR and the global events default.
struct Captured {
  Level level;
  std::string target, message, file;
  std::optional<uint32_t> line;
};

// Copies the record's text into owned strings, so the checks can read it after the log call has
// returned. It accepts every level, so a dropped trace call was stopped by the facade's gate, not
// here.
struct CapturingLogger : Logger {
  std::vector<Captured>* sink;
  explicit CapturingLogger(std::vector<Captured>* s) : sink(s) {}
  bool enabled(Level, std::string_view) const override { return true; }
  void log(const Record& r) override {
    sink->push_back({r.level, std::string(r.target), std::string(r.message), r.file ? r.file : "", r.line});
  }
  void flush() override {}
};

// Tells a call dropped before its arguments were evaluated from one that was formatted and then
// discarded.
int formatted = 0;
std::string counted() {
  ++formatted;
  return "x";
}

}  // namespace

// One test owns the process-wide facade: it is installed once per process.
TEST(LogFacadeTest, LevelGateAndSingleInstallation) {
  // Static because the installed logger keeps a pointer to it and can outlive the test body.
  static std::vector<Captured> records;
  DVR_INFO("t::before", "dropped before installation {}", counted());
  EXPECT_EQ(formatted, 0);  // the facade is off until a logger is installed

  ASSERT_TRUE(set_logger(std::make_unique<CapturingLogger>(&records)));
  EXPECT_FALSE(set_logger(std::make_unique<CapturingLogger>(&records)));
  set_max_level(LevelFilter::Debug);

  DVR_TRACE("t::a", "trace {}", counted());
  EXPECT_EQ(formatted, 0);  // trace is never formatted at max level debug
  DVR_DEBUG("t::a", "debug {}", counted());
  DVR_LOG_AT(Level::Info, "t::b", "src/python/py_mod", 44, "version {}", "0.4.0");
  // The debug call accounts for the one evaluation; the call after it passes a plain literal.
  EXPECT_EQ(formatted, 1);

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Debug);
  EXPECT_EQ(records[0].target, "t::a");
  EXPECT_EQ(records[0].message, "debug x");
  EXPECT_EQ(records[0].file, "tests/cpp/utils/log_test.cpp");
  EXPECT_EQ(records[1].file, "src/python/py_mod");
  EXPECT_EQ(records[1].line, 44u);
  EXPECT_EQ(records[1].message, "version 0.4.0");
}

TEST(ConsoleFormatterTest, ColourFollowsNoColor) {
  struct Case {
    const char* value;  // nullptr: unset
    bool colour;
  };
  // The variable's text is not read as a boolean: "false" turns colour off just as "1" does.
  for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"false", false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("NO_COLOR", c.value, 1);
    else unsetenv("NO_COLOR");
    EXPECT_EQ(colour_enabled_from_env(), c.colour);
  }
  unsetenv("NO_COLOR");
}

TEST(ConsoleFormatterTest, LineLayout) {
  ConsoleFormatter plain(LevelFilter::Info, false, stdout);
  events::Event ev{Level::Warn, "do_vereva_riv::timer", "src/core/x.cpp", 12, "late", {{"ms", "250"}}};
  std::vector<events::SpanData> spans{{"ota", {{"slave", "1"}}}};
  // The timestamp changes with each run, so the check looks for the text from its closing Z
  // onwards.
  std::string line = plain.format(ev, spans);
  // "<timestamp>Z  WARN ota{slave=1}: do_vereva_riv::timer: src/core/x.cpp:12: late ms=250"
  EXPECT_NE(line.find("Z  WARN ota{slave=1}: do_vereva_riv::timer: src/core/x.cpp:12: late ms=250"), std::string::npos)
      << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);

  ConsoleFormatter coloured(LevelFilter::Info, true, stdout);
  EXPECT_NE(coloured.format(ev, spans).find('\x1b'), std::string::npos);
  EXPECT_TRUE(plain.enabled(Level::Info));
  EXPECT_FALSE(plain.enabled(Level::Debug));
}

TEST(ConsoleFormatterTest, InstalledOnceThenRefusesOthers) {
  init_desktop_logging(Level::Info);
  init_desktop_logging(Level::Info);  // later calls return at once
  EXPECT_TRUE(events::has_global_default());
  EXPECT_FALSE(events::set_global_default(std::make_unique<ConsoleFormatter>(LevelFilter::Info, false, stdout)));
}

}  // namespace dvr::log
