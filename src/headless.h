#pragma once

#include <string>

namespace drv {
// Runs the driver without a window until SIGINT or SIGTERM. Operator log lines go to stdout.
int RunHeadless(int argc, char** argv);
// Reads the INI at `ini_path` as a start would, prints the effective configuration and every
// problem found to stdout; 0 when there is none, 1 otherwise.
int RunCheckConfig(const std::string& ini_path);
}  // namespace drv
