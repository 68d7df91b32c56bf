#pragma once

#include <string>

#include "win32/console.h"

namespace drv {

inline constexpr wchar_t kDefaultServiceName[] = L"drvlarna";

// Registers this executable as a service NAME that starts at boot, is restarted after a
// failure and runs in `folder`. Exit code: 0 done, 1 refused (told on `console`).
int InstallService(const std::wstring& name, const std::wstring& folder, ConsoleOutput& console);
// Stops the service NAME when it runs and removes it.
int UninstallService(const std::wstring& name, ConsoleOutput& console);
// The service process: hands the main thread to the service manager; the driver runs in
// `folder`, its operator log goes to drvlarna-operator.log there.
int RunAsService(const std::wstring& name, const std::wstring& folder);

}  // namespace drv
