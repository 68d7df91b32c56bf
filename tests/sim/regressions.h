#pragma once

#include <string_view>

namespace drv::sim {

// Every fault the simulator has found, kept as the seed that showed it. Each runs with the
// fault kinds it was found with; while its own kind is switched off it is skipped, and once
// that kind is switched back on it must pass.
struct RegressionSeed {
  std::string_view name;
  unsigned long long seed;
  std::string_view kind;  // the fault kind it needs switched on
  std::string_view note;
};

inline constexpr RegressionSeed kRegressionSeeds[] = {
    {"placeholder", 0, "", ""},
};

}  // namespace drv::sim
