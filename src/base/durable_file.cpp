/*
 * Writes a whole file through the FileSystem interface step by step, recording the first step that
 * failed and its error. StepName gives each step a name for messages.
 */
#include "base/durable_file.h"

namespace drv::durable {

const char* StepName(Step step) {
  switch (step) {
    case Step::kNone: return "";
    case Step::kOpen: return "open";
    case Step::kOwner: return "owner";
    case Step::kWrite: return "write";
    case Step::kSync: return "sync";
    case Step::kClose: return "close";
  }
  return "";
}

WriteResult WriteFile(FileSystem& files, const std::string& path, std::span<const uint8_t> data, const NewFile& how) {
  std::unique_ptr<WritableFile> file;
  const std::error_code opened = how.exclusive ? files.CreateNew(path, file) : files.CreateOrTruncate(path, file);
  if (opened) return {Step::kOpen, opened};
  WriteResult result;
  const auto step = [&result](Step at, std::error_code error) {
    // Only the first error is kept; later failures, such as a close after a failed write, do not
    // overwrite it.
    if (result && error) result = {at, error};
  };
  if (!how.owner_like.empty()) step(Step::kOwner, files.CopyOwnerAndMode(how.owner_like, path));
  if (result) step(Step::kWrite, file->Write(data));
  if (result && how.sync) step(Step::kSync, file->Sync());
  // Close runs even after an earlier failure so the handle is released; then any failure removes
  // the partial file.
  step(Step::kClose, file->Close());
  if (!result) files.Remove(path);
  return result;
}

WriteResult WriteFile(FileSystem& files, const std::string& path, std::string_view data, const NewFile& how) {
  return WriteFile(files, path, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, how);
}

}  // namespace drv::durable
