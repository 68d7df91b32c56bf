// drvlarna-sim: the whole driver core in a seeded, simulated world with a checker.
//   drvlarna-sim --seed N [--steps M] [--verbose]   one world; a failure prints its trace
//   drvlarna-sim --seeds A..B                       many worlds; ends with "N passed, N failed"
//   drvlarna-sim --soak MINUTES                     new seeds until the time is up
//   drvlarna-sim --regressions                      the kept seeds of faults found earlier
// Fault kinds: --enable a,b / --disable a,b / --all-faults (the default leaves off the
// kinds the code does not yet survive, and every run prints them).
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sim/faults.h"
#include "sim/regressions.h"
#include "sim/world.h"

namespace {

using drv::sim::Fault;
using drv::sim::FaultSet;

// Kinds the code fails today; each fix switches its kind back on by taking it off this list.
// None at present: list names here, e.g. {"disk_errors"}, and the size with them.
constexpr std::array<std::string_view, 0> kSwitchedOff{};

// Starts from every kind and turns off each name in kSwitchedOff. A name FaultByName does not know
// is passed over silently here, unlike on the command line. With the list empty, the result is
// FaultSet::All().
FaultSet DefaultFaults() {
  FaultSet set = FaultSet::All();
  for (const std::string_view name : kSwitchedOff) {
    Fault fault{};
    if (drv::sim::FaultByName(name, fault)) set.Set(fault, false);
  }
  return set;
}

// Walks a comma-separated list and switches each named kind on or off. At the first unknown name
// it prints that name and returns false, and the kinds before it stay changed. An empty list
// changes nothing and returns true. An empty name between two commas is looked up like any other.
bool ApplyList(std::string_view list, FaultSet& set, bool on) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    Fault fault{};
    if (!drv::sim::FaultByName(name, fault)) {
      std::fprintf(stderr, "unknown fault kind: %.*s\n", static_cast<int>(name.size()), name.data());
      return false;
    }
    set.Set(fault, on);
    // The last name has no comma after it. Without this break, npos + 1 would wrap to 0,
    // remove_prefix(0) would leave the list as it is, and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

// The error_code overloads keep filesystem failures from throwing. If create_directories fails,
// the path is returned anyway, and the failure shows up later when the world uses it.
std::string WorldRoot() {
  std::error_code error;
  // A memory-backed folder keeps the many small synced files cheap.
  const std::string base = std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
                               ? "/dev/shm"
                               : std::filesystem::temp_directory_path().string();
  const std::string root = base + "/drvlarna-sim";
  std::filesystem::create_directories(root, error);
  return root;
}

// The trace goes out only when asked, so a long run of seeds prints its full trace once.
void PrintFailure(const drv::sim::WorldResult& r, bool with_trace) {
  std::printf("seed %llu FAILED at step %llu (%.3f s): %s\n  world: %s\n", static_cast<unsigned long long>(r.seed),
              static_cast<unsigned long long>(r.step), r.sim_seconds, r.invariant.c_str(), r.world.c_str());
  if (with_trace) std::printf("  last events:\n%s", r.trace.c_str());
}

// Exit code 2 marks bad arguments, the same as an unknown fault kind. 0 means every world passed,
// and 1 means at least one failed.
int Usage() {
  std::fprintf(stderr,
               "usage: drvlarna-sim --seed N [--steps M] [--verbose] | --seeds A..B | --soak MINUTES | --regressions\n"
               "       [--enable k1,k2] [--disable k1,k2] [--all-faults]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips argv[0], the program's own name.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  FaultSet faults = DefaultFaults();
  drv::sim::WorldOptions options;
  options.root = WorldRoot();
  enum class Mode { kNone, kSeed, kSeeds, kSoak, kRegressions } mode = Mode::kNone;
  unsigned long long first = 0, last = 0;
  double soak_minutes = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Takes the next argument by advancing i, so the main loop does not see it again. With nothing
    // left it returns an empty string, which strtoull reads as 0: "--seed" alone runs seed 0.
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) return {};
      return std::string(args[++i]);
    };
    if (arg == "--seed") {
      mode = Mode::kSeed;
      first = last = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--seeds") {
      mode = Mode::kSeeds;
      const std::string range = value();
      const auto dots = range.find("..");
      if (dots == std::string::npos) return Usage();
      // "--seeds 5..9" gives first 5 and last 9. If last is below first, no world runs. "5.."
      // gives last 0.
      first = std::strtoull(range.substr(0, dots).c_str(), nullptr, 10);
      last = std::strtoull(range.substr(dots + 2).c_str(), nullptr, 10);
    } else if (arg == "--soak") {
      mode = Mode::kSoak;
      soak_minutes = std::strtod(value().c_str(), nullptr);
    } else if (arg == "--regressions") {
      mode = Mode::kRegressions;
    } else if (arg == "--steps") {
      options.max_steps = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--no-process-token") {
      options.no_process_token = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--all-faults") {
      // Flags apply left to right. "--disable a --all-faults" switches a back on, while
      // "--all-faults --disable a" leaves it off.
      faults = FaultSet::All();
    } else if (arg == "--enable") {
      if (!ApplyList(value(), faults, true)) return 2;
    } else if (arg == "--disable") {
      if (!ApplyList(value(), faults, false)) return 2;
    } else {
      return Usage();
    }
  }
  if (mode == Mode::kNone) return Usage();

  // The complement of faults over all Fault::kCount kinds. It is printed on every run, so the
  // output shows which kinds went unexercised.
  FaultSet off;
  for (int i = 0; i < static_cast<int>(Fault::kCount); ++i) {
    if (!faults.Has(static_cast<Fault>(i))) off.Set(static_cast<Fault>(i));
  }
  std::printf("disabled faults: %s\n", off.Names().c_str());
  std::fflush(stdout);
  options.enabled = faults;

  const auto start = std::chrono::steady_clock::now();
  unsigned long long passed = 0, failed = 0;
  double sim_seconds = 0;
  // Each world overwrites options.seed and reuses the rest of options. A passing world prints its
  // line only for a single --seed run or with --verbose. A failing world always prints.
  const auto run = [&](unsigned long long seed, bool with_trace) {
    options.seed = seed;
    const drv::sim::WorldResult r = drv::sim::RunWorld(options);
    sim_seconds += r.sim_seconds;
    if (r.passed) {
      ++passed;
      if (mode == Mode::kSeed || options.verbose) {
        std::printf("seed %llu passed: %llu steps, %.1f s simulated, %llu lines, %llu rejected, %llu acknowledged, "
                    "%llu duplicates, %llu lost inside the window, %llu set aside\n  world: %s\n",
                    seed, static_cast<unsigned long long>(r.step), r.sim_seconds,
                    static_cast<unsigned long long>(r.lines_read), static_cast<unsigned long long>(r.lines_rejected),
                    static_cast<unsigned long long>(r.acknowledged), static_cast<unsigned long long>(r.duplicates),
                    static_cast<unsigned long long>(r.lost_in_window), static_cast<unsigned long long>(r.set_aside),
                    r.world.c_str());
      }
    } else {
      ++failed;
      PrintFailure(r, with_trace);
    }
    std::fflush(stdout);
    return r.passed;
  };

  if (mode == Mode::kSeed) {
    run(first, true);
  } else if (mode == Mode::kSeeds) {
    // with_trace is failed == 0, so only the first failure in a range prints its trace. Later
    // failures print just their summary line.
    for (unsigned long long seed = first; seed <= last; ++seed) run(seed, failed == 0);
  } else if (mode == Mode::kSoak) {
    const auto until = start + std::chrono::duration<double>(soak_minutes * 60.0);
    unsigned long long seed =
        static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000000ull;
    // The starting seed comes from the wall clock and is printed, so any failing world can be
    // rerun with --seed.
    std::printf("soak from seed %llu\n", seed);
    while (std::chrono::steady_clock::now() < until) run(seed++, failed == 0);
  } else {
    for (const drv::sim::RegressionSeed& r : drv::sim::kRegressionSeeds) {
      FaultSet kinds;
      ApplyList(r.kinds, kinds, true);
      // A regression runs only if all of its kinds are in the current set. Example: kinds
      // {late_reply} with late_reply disabled gives an AND without that bit, which differs from
      // kinds.bits, so it is skipped.
      if ((kinds.bits & faults.bits) != kinds.bits) {
        std::printf("regression %.*s (seed %llu): skipped while %.*s is switched off\n", static_cast<int>(r.name.size()),
                    r.name.data(), r.seed, static_cast<int>(r.kinds.size()), r.kinds.data());
        continue;
      }
      std::printf("regression %.*s (seed %llu)\n", static_cast<int>(r.name.size()), r.name.data(), r.seed);
      // The world is rebuilt as it was found: everything on, then also_off turned off, then the
      // regression's own kinds forced back on even if also_off names them. ApplyList's result is
      // ignored, so an unknown name in the table is printed and stops that list there.
      FaultSet set = FaultSet::All();
      ApplyList(r.also_off, set, false);
      set.bits |= kinds.bits;
      options.enabled = set;
      run(r.seed, true);
      // Restores the user's set, so the next regression and the summary are not affected.
      options.enabled = faults;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const unsigned long long worlds = passed + failed;
  std::printf("%llu worlds in %.1f s: %.1f worlds per second, %.0f simulated seconds\n", worlds, seconds,
              seconds > 0 ? static_cast<double>(worlds) / seconds : 0.0, sim_seconds);
  std::printf("%llu passed, %llu failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
