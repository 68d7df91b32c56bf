#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace drv::test {

// A fresh folder under the system's temporary folder, removed with its content at the end.
// Path() gives it as the core gives names: Windows-1251 text with backslashes.
class Win32TempDir {
 public:
  Win32TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    for (unsigned attempt = 0;; ++attempt) {
      path_ = std::filesystem::path(base) /
              (L"drv-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount() + attempt));
      if (CreateDirectoryW(path_.c_str(), nullptr)) break;
    }
  }
  ~Win32TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Win32TempDir(const Win32TempDir&) = delete;
  Win32TempDir& operator=(const Win32TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // ASCII folder names only, so the UTF-16 path is the 1251 one too.
  std::string Path() const { return path_.string(); }
  std::string Path(const std::string& name) const { return Path() + "\\" + name; }

 private:
  std::filesystem::path path_;
};

}  // namespace drv::test
