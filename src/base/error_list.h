#pragma once

#include <cstdint>
#include <string>

#include "base/files.h"
#include "base/operator_notice.h"

namespace drv {

inline constexpr const char kErrorListFileName[] = "error.txt";

// Appends one line "ошибка №<code>" (Windows-1251) with CR LF to the error list. The file is
// opened and closed for this one line. An existing file that cannot be read is started afresh.
// Throws std::runtime_error when the line cannot be written; the line is then lost. With
// `notices`, failures are told there too: once when they start, counted, once when a line is
// written again.
void WriteErrorCode(FileSystem& files, int32_t code, const std::string& path = kErrorListFileName,
                    OperatorNotices* notices = nullptr);
// The same on the machine's own file system, for callers not yet handed one.
void WriteErrorCode(int32_t code, const std::string& path = kErrorListFileName);

}  // namespace drv
