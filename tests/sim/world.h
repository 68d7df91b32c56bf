#pragma once

#include <cstdint>
#include <string>

#include "sim/faults.h"

namespace drv::sim {

// The outcome of one world.
struct WorldResult {
  bool passed = true;
  uint64_t seed = 0;
  uint64_t step = 0;     // scheduler steps run
  double sim_seconds = 0;
  std::string invariant;  // the first one broken; empty when passed
  std::string trace;      // the last events before it broke
  // Figures of the world.
  uint64_t lines_read = 0;      // event lines the drivers took from their ports and accepted
  uint64_t lines_rejected = 0;  // event lines the account check or the Reg filter refused
  uint64_t acknowledged = 0;
  uint64_t duplicates = 0;  // records the servers received more than once
  uint64_t lost_in_window = 0;
  uint64_t set_aside = 0;  // spool files set aside by rule, still on disk
  std::string world;       // what the seed chose
};

struct WorldOptions {
  uint64_t seed = 1;
  // Fault kinds the world may choose from.
  FaultSet enabled = FaultSet::All();
  // Scheduler steps of the troubled phase; 0: as long as the seed chooses.
  uint64_t max_steps = 0;
  // Parent folder of the world's files; each world makes and removes its own folder in it.
  std::string root;
  bool verbose = false;
  // Drivers get no process token, as hosts gave none before the token came: two drivers
  // on one folder then share temporary file names.
  bool no_process_token = false;
};

WorldResult RunWorld(const WorldOptions& options);

}  // namespace drv::sim
