/*
 * Reads the version resource of an executable. VersionBlock loads the whole block on each call,
 * and StringIn looks a named string up under the first language and code page the block lists.
 * FileVersionText falls back to the fixed numeric version when that string is absent.
 * OwnExecutablePath supplies the path that callers pass in.
 */
#include "win32/version_resource.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/win32_files.h"

namespace drv {
namespace {

std::vector<uint8_t> VersionBlock(const std::wstring& module_path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(module_path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(module_path.c_str(), 0, size, block.data())) return {};
  return block;
}

std::wstring StringIn(std::vector<uint8_t>& block, const std::wstring& name) {
  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &length) ||
      length < sizeof(Translation)) {
    return {};
  }
  // For example, language 0x0419 with code page 0x04e3 and the name FileVersion give
  // \StringFileInfo\041904e3\FileVersion.
  wchar_t key[96];
  std::swprintf(key, sizeof key / sizeof key[0], L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
                translations[0].code_page, name.c_str());
  wchar_t* text = nullptr;
  if (!VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&text), &length) || text == nullptr) return {};
  // length counts characters and may include the terminator; wcsnlen keeps the copy within that
  // count.
  return std::wstring(text, wcsnlen(text, length));
}

}  // namespace

std::wstring OwnExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut short, so the buffer doubles, from
    // 260 to 520 and on, until the path fits; 0 means failure.
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring VersionResourceString(const std::wstring& module_path, const std::wstring& name) {
  std::vector<uint8_t> block = VersionBlock(module_path);
  if (block.empty()) return {};
  return StringIn(block, name);
}

std::string FileVersionText(const std::wstring& module_path) {
  std::vector<uint8_t> block = VersionBlock(module_path);
  if (block.empty()) return {};
  const std::wstring text = StringIn(block, L"FileVersion");
  // The string is converted to Windows-1251 before it is returned.
  if (!text.empty()) return Text1251FromWide(text);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr) return {};
  char numeric[64];
  std::snprintf(numeric, sizeof numeric, "%d.%d.%d.%d", static_cast<int>(HIWORD(fixed->dwFileVersionMS)),
                static_cast<int>(LOWORD(fixed->dwFileVersionMS)), static_cast<int>(HIWORD(fixed->dwFileVersionLS)),
                static_cast<int>(LOWORD(fixed->dwFileVersionLS)));
  return numeric;
}

}  // namespace drv
