#pragma once

#include <string>

namespace drv {

// Runs the operator window until it is closed with the close password, or until the
// session ends (log-off, shut-down), which ends it without asking. Returns the exit code.
int RunOperatorWindow(const std::string& version_text);

}  // namespace drv
