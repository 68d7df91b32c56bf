#pragma once

#include <string>

namespace drv {

// The path of this program's own executable.
std::wstring OwnExecutablePath();

// A string of the version resource of `module_path` ("FileVersion", "ProductName", ...), from
// the string table of the first translation the resource lists; empty when it has none.
std::wstring VersionResourceString(const std::wstring& module_path, const std::wstring& name);

// The version text the greeting's version record is made from: the "FileVersion" string,
// else the numeric file version as "a.b.c.d", else (no resource at all) empty.
std::string FileVersionText(const std::wstring& module_path);

}  // namespace drv
