/*
 * Checks the metrics text the app renders, how the metrics instance name is picked, and the
 * whole-file write used for the metrics file. Parse turns rendered text into a map from series
 * name to its help, type, labels and value, so tests compare single fields rather than whole text.
 * Rendering is checked against a full snapshot, against the reconnect count derived from
 * connections made, and for escaping of the instance label. The file tests write through the
 * machine file system into a temporary folder and then look at what remains there.
 */
#include "app/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "base/files.h"

namespace drv {
namespace {

// The machine's own file system (POSIX or Windows).
FileSystem& posix_files = MachineFiles();

namespace fs = std::filesystem;

// One metric as the parser sees it. Help and type come from the comment lines, and labels and
// value come from the sample line. All are keyed by the same name, so they merge into one map
// entry.
struct Series {
  std::string help;
  std::string type;
  std::string labels;
  std::string value;
};

// A small reader of the text format: # HELP / # TYPE lines and "name{labels} value" lines.
std::map<std::string, Series> Parse(const std::string& text) {
  std::map<std::string, Series> series;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 can only match at the start, so this is a prefix test. Both prefixes are
    // seven characters long, which is why the rest starts at index 7.
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      const std::string rest = line.substr(7);
      const auto space = rest.find(' ');
      // The first space after the prefix ends the name, and index 2 tells HELP from TYPE. With no
      // space, find gives npos, so the name is the whole rest, and npos + 1 wraps to 0, so the
      // text is the whole rest too.
      Series& s = series[rest.substr(0, space)];
      (line[2] == 'H' ? s.help : s.type) = rest.substr(space + 1);
      continue;
    }
    const auto brace = line.find('{');
    // rfind takes the last brace-space pair, so a "} " inside a label value cannot end the labels
    // early.
    const auto close = line.rfind("} ");
    if (brace == std::string::npos || close == std::string::npos) {
      // ADD_FAILURE is non-fatal: a stray line fails the test, but parsing goes on with the
      // remaining lines.
      ADD_FAILURE() << "unexpected line: " << line;
      continue;
    }
    // For drvlarna_port_open{instance="north"} 1, the name is the part before the brace, the
    // labels are instance="north" and the value is 1.
    Series& s = series[line.substr(0, brace)];
    s.labels = line.substr(brace + 1, close - brace - 1);
    s.value = line.substr(close + 2);
  }
  return series;
}

TEST(Metrics, EverySeriesHasHelpTypeInstanceAndValue) {
  const MetricsSnapshot snapshot{.server_connected = true,
                                 .station_link_ok = false,
                                 .port_open = true,
                                 .spool_files = 17,
                                 .spool_oldest_age_seconds = 62.25,
                                 .held_in_memory = 3,
                                 .spool_set_aside = 2,
                                 .lines_received = 123456789012ULL,
                                 .events_sent = 40,
                                 .events_spooled = 17,
                                 .link_states_spooled = 4,
                                 .connection_attempts = 9,
                                 .connections_made = 3};
  const auto series = Parse(RenderMetrics(snapshot, "north"));
  // Reconnects is not a snapshot field: three connections made are expected to show 2. The age is
  // expected with three decimals, so 62.25 renders as 62.250, and the 64-bit line count must print
  // in full.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"drvlarna_server_connected", {"gauge", "1"}},
      {"drvlarna_station_link_ok", {"gauge", "0"}},
      {"drvlarna_port_open", {"gauge", "1"}},
      {"drvlarna_spool_files", {"gauge", "17"}},
      {"drvlarna_spool_oldest_age_seconds", {"gauge", "62.250"}},
      {"drvlarna_held_in_memory", {"gauge", "3"}},
      {"drvlarna_spool_set_aside_files", {"gauge", "2"}},
      {"drvlarna_lines_received_total", {"counter", "123456789012"}},
      {"drvlarna_events_sent_total", {"counter", "40"}},
      {"drvlarna_events_spooled_total", {"counter", "17"}},
      {"drvlarna_link_states_spooled_total", {"counter", "4"}},
      {"drvlarna_connection_attempts_total", {"counter", "9"}},
      {"drvlarna_reconnects_total", {"counter", "2"}},
  };
  // Comparing sizes makes any series beyond the thirteen listed fail the test as well.
  EXPECT_EQ(series.size(), expected.size());
  for (const auto& [name, type_value] : expected) {
    const auto found = series.find(name);
    // ASSERT leaves the test at the first missing name, since found must not be dereferenced when
    // it equals end.
    ASSERT_NE(found, series.end()) << name;
    EXPECT_FALSE(found->second.help.empty()) << name;
    EXPECT_EQ(found->second.type, type_value.first) << name;
    EXPECT_EQ(found->second.labels, "instance=\"north\"") << name;
    EXPECT_EQ(found->second.value, type_value.second) << name;
  }
}

TEST(Metrics, TheFirstConnectionIsNoReconnect) {
  const struct {
    uint64_t made;
    const char* reconnects;
  } kRows[] = {{0, "0"}, {1, "0"}, {2, "1"}};
  for (const auto& row : kRows) {
    // Designated initializers value-initialize every field not named, so only attempts and
    // connections made are set.
    const auto series = Parse(RenderMetrics({.connection_attempts = 7, .connections_made = row.made}, "x"));
    EXPECT_EQ(series.at("drvlarna_reconnects_total").value, row.reconnects) << row.made;
    EXPECT_EQ(series.at("drvlarna_connection_attempts_total").value, "7");
  }
}

TEST(Metrics, InstanceLabelIsEscaped) {
  const auto series = Parse(RenderMetrics({}, "a\"b\\c\nd"));
  // Quote, backslash and newline in the instance become backslash-quote, double backslash and
  // backslash-n inside the quoted label.
  EXPECT_EQ(series.at("drvlarna_port_open").labels, "instance=\"a\\\"b\\\\c\\nd\"");
}

struct InstanceCase {
  const char* name;
  const char* env;
  const char* work_dir;
  const char* instance;
};

class Instance : public testing::TestWithParam<InstanceCase> {};

TEST_P(Instance, Named) {
  // A non-empty environment value wins, and an empty one falls back to the work folder's last
  // name. With no environment value, both the trailing-slash folder and root expect drvlarna.
  EXPECT_EQ(MetricsInstance(GetParam().env, GetParam().work_dir), GetParam().instance);
}

// The name generator turns each case's name field into the test suffix, so a failure reads as
// Cases/Instance.Named/TrailingSlash.
INSTANTIATE_TEST_SUITE_P(Cases, Instance,
                         testing::Values(InstanceCase{"FromEnvironment", "north", "/var/lib/drvlarna/x", "north"},
                                         InstanceCase{"EmptyEnvironmentUsesFolder", "", "/var/lib/drvlarna/south",
                                                      "south"},
                                         InstanceCase{"TrailingSlash", nullptr, "/var/lib/drvlarna/", "drvlarna"},
                                         InstanceCase{"Root", nullptr, "/", "drvlarna"}),
                         [](const testing::TestParamInfo<InstanceCase>& info) { return std::string(info.param.name); });

TEST(Metrics, FileReplacedWholeWithNoTemporaryLeft) {
  test::TempDir dir;
  const std::string path = dir.Path("drvlarna.prom");
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(posix_files, path, "first\n", &error)) << error;
  ASSERT_TRUE(WriteFileAtomically(posix_files, path, "second\n", &error)) << error;
  std::ifstream in(path);
  // The extra parentheses keep the declaration from parsing as a function, and the iterators read
  // the whole file.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "second\n");
  // Only the target may remain in the folder, so no temporary file is left after either write.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"drvlarna.prom"});
}

TEST(Metrics, UnwritableFolderGivesTheErrorAndKeepsNothingHalf) {
  test::TempDir dir;
  // A plain file stands where a folder is needed, so writing beneath it must fail, and the error
  // must name the full path.
  std::ofstream(dir.Path("plain")) << "x";
  std::string error;
  EXPECT_FALSE(WriteFileAtomically(posix_files, dir.Path("plain/drvlarna.prom"), "m\n", &error));
  EXPECT_NE(error.find("plain/drvlarna.prom"), std::string::npos) << error;
  // A folder in the target's place: the rename fails and the temporary file goes.
  fs::create_directories(dir.Path("target/inside"));
  EXPECT_FALSE(WriteFileAtomically(posix_files, dir.Path("target"), "m\n", &error));
  EXPECT_FALSE(fs::exists(dir.Path("target.tmp")));
}

}  // namespace
}  // namespace drv
