/*
 * Writes one numbered error line to the error list file. It first checks whether the file can be
 * read, so the append knows whether to start the file afresh. A failure is raised as an operator
 * notice and thrown as an exception.
 */
#include "base/error_list.h"

#include <stdexcept>

#include "base/rotating_log.h"

namespace drv {
namespace {

// "ошибка №" in Windows-1251.
constexpr char kErrorWord[] = "\xEE\xF8\xE8\xE1\xEA\xE0\x20\xB9";
constexpr char kNoticeKey[] = "error list";

}  // namespace

void WriteErrorCode(FileSystem& files, int32_t code, const std::string& path, OperatorNotices* notices) {
  // Whether the file can be read decides between appending and starting afresh.
  std::unique_ptr<ReadableFile> probe;
  const bool readable = !files.OpenRead(path, probe);
  // Closes the probe before the append opens the same file, so no read handle stays open during
  // the write.
  probe.reset();
  const std::string line = std::string(kErrorWord) + std::to_string(code) + "\r\n";
  std::string error;
  if (!AppendToFile(files, path, line, &error, !readable)) {
    if (notices != nullptr) notices->Raise(kNoticeKey, "Не удалось записать список ошибок " + path + ": " + error);
    throw std::runtime_error("cannot write error list \"" + path + "\": " + error);
  }
  if (notices != nullptr) notices->Clear(kNoticeKey, "Список ошибок снова записывается: " + path);
}

void WriteErrorCode(int32_t code, const std::string& path) { WriteErrorCode(MachineFiles(), code, path); }

}  // namespace drv
