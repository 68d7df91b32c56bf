#pragma once

#include <string_view>

namespace drv::sim {

// Every fault the simulator has found, kept as the seed that showed it. Each runs with the
// fault kinds it was found with; while its own kind is switched off it is skipped, and once
// that kind is switched back on it must pass.
struct RegressionSeed {
  std::string_view name;
  unsigned long long seed;
  std::string_view kind;      // the fault kind it needs switched on
  std::string_view also_off;  // kinds that were off when it was found, kept off when it runs
  std::string_view found;     // what it showed on the code of its day
};

// The kinds switched off when the first seeds were found; a regression runs with these off
// except its own kind, so that its world stays the one that showed the fault.
inline constexpr std::string_view kFirstOff =
    "late_reply,double_reply,extra_frame_before,extra_frame_after,spool_unwritable,kill_live,two_writers,"
    "non_regular_file";

inline constexpr RegressionSeed kRegressionSeeds[] = {
    {"late keep-alive reply shifts the pairing", 127, "late_reply", kFirstOff,
     "a keep-alive's reply came after the read time-out; the next keep-alive read it, so the event sent next "
     "took the second keep-alive's reply as its own and was dropped, whose own reply was still "
     "on its way (the server was answering late); the connection then ended and the event was nowhere"},
    {"extra frame before a reply shifts the pairing", 3, "extra_frame_before", kFirstOff,
     "an unsolicited frame ahead of a reply was read as the event's answer; every later message then took "
     "its predecessor's reply, and an event was dropped before its own reply had come"},
    {"extra frame after a reply shifts the pairing", 5, "extra_frame_after", kFirstOff,
     "an unsolicited frame after a reply was read as the next message's answer"},
    {"a reply sent twice shifts the pairing", 2, "double_reply", kFirstOff,
     "the second copy of a reply was read as the next message's answer"},
    {"held records lost at a stop", 33, "spool_unwritable", kFirstOff,
     "the spool folder could not take files; at a clean stop the record held in memory was dropped "
     "(\"stop: 5 records not written to the spool\")"},
    {"live records lost at a kill", 389, "kill_live", kFirstOff,
     "records queued for a standing connection live only in memory: a kill lost them"},
    {"named pipe among the spool files", 3, "non_regular_file", kFirstOff,
     "the replay opened a named pipe for reading and blocked: the whole main thread stood still"},
};

}  // namespace drv::sim
