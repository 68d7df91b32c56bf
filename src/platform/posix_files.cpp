/*
 * Implements the file-system interface on Linux system calls. Open files and folder listings are
 * held by small owning classes that close on destruction, while explicit Close calls report the
 * close error. Each failure comes back as an error code built from errno, and calls cut short by a
 * signal are repeated, except close. Identity uses statx with the birth time, so a file can be
 * told from a later one that reuses its inode.
 */
#include "platform/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace drv {
namespace {

// Reads errno, so it must come right after the failing call, before anything else can change
// errno.
std::error_code LastError() { return {errno, std::generic_category()}; }
std::error_code Error(std::errc value) { return std::make_error_code(value); }

const char* Folder(const std::string& folder) { return folder.empty() ? "." : folder.c_str(); }

// statx tells when a file was made too, which tells a file from a later one with its inode.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

FileInfo InfoOf(const struct statx& st) {
  FileInfo info;
  info.kind = S_ISREG(st.stx_mode) ? FileKind::kRegular : S_ISDIR(st.stx_mode) ? FileKind::kFolder : FileKind::kOther;
  info.size = S_ISREG(st.stx_mode) ? st.stx_size : 0;
  // Seconds and nanoseconds to milliseconds: 12 s and 345678901 ns give 12345.
  info.modified_ms = st.stx_mtime.tv_sec * 1000 + st.stx_mtime.tv_nsec / 1000000;
  // Major in the high 32 bits, minor in the low: major 8 and minor 1 give 0x800000001.
  info.id.volume = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  info.id.file = st.stx_ino;
  // Set only when the file system reported a birth time; otherwise made_ns keeps its default.
  if ((st.stx_mask & STATX_BTIME) != 0) info.id.made_ns = st.stx_btime.tv_sec * 1000000000 + st.stx_btime.tv_nsec;
  info.links = st.stx_nlink;
  return info;
}

// Information about `path` (a symbolic link followed), or about the open `fd` when path is "".
std::error_code StatOf(int fd, const std::string& path, FileInfo& info) {
  struct statx st {};
  const int flags = path.empty() ? AT_EMPTY_PATH : 0;
  if (::statx(path.empty() ? fd : AT_FDCWD, path.c_str(), flags, kStatxMask, &st) != 0) {
    return {errno, std::generic_category()};
  }
  info = InfoOf(st);
  return {};
}

// A signal cut the call short: it is simply made again.
template <typename Call>
auto Retried(Call call) {
  for (;;) {
    const auto result = call();
    // Only a -1 with EINTR repeats; any other failure returns at once, with errno still set for
    // the caller.
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Owns one descriptor, with copies deleted. Close marks it -1, so a second Close or the destructor
// does nothing, and the destructor drops any close error.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  std::error_code Close() {
    if (fd_ < 0) return {};
    // Linux frees the descriptor even when close is interrupted: it must not be retried.
    const int result = ::close(fd_);
    fd_ = -1;
    return result != 0 && errno != EINTR ? LastError() : std::error_code();
  }

 private:
  int fd_;
};

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  // Loops until the whole span is written, moving past each partial write; a write of zero bytes
  // is an I/O error, so the loop cannot spin.
  std::error_code Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      const ssize_t put = Retried([&] { return ::write(fd_.get(), data.data(), data.size()); });
      if (put < 0) return LastError();
      if (put == 0) return Error(std::errc::io_error);
      data = data.subspan(static_cast<std::size_t>(put));
    }
    return {};
  }
  std::error_code Sync() override {
    return Retried([&] { return ::fsync(fd_.get()); }) == 0 ? std::error_code() : LastError();
  }
  std::error_code Close() override { return fd_.Close(); }

 private:
  Descriptor fd_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, const FileInfo& info) : fd_(fd), info_(info) {}
  const FileInfo& Info() const override { return info_; }
  // One read: fewer bytes than the buffer holds is normal, and got 0 with no error is the end of
  // the file.
  std::error_code Read(std::span<uint8_t> buffer, std::size_t& got) override {
    got = 0;
    const ssize_t n = Retried([&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
    if (n < 0) return LastError();
    got = static_cast<std::size_t>(n);
    return {};
  }

 private:
  Descriptor fd_;
  FileInfo info_;
};

class PosixFolderListing final : public FolderListing {
 public:
  explicit PosixFolderListing(DIR* dir) : dir_(dir) {}
  ~PosixFolderListing() override { ::closedir(dir_); }
  PosixFolderListing(const PosixFolderListing&) = delete;
  PosixFolderListing& operator=(const PosixFolderListing&) = delete;

  // Appends at most `max` names without clearing `names`. With max 2 over a, b, c the calls give
  // true (a, b), true (c, end reached), then false. A read error makes the batch false, though its
  // names stay appended, and error() tells it.
  bool Next(std::size_t max, std::vector<std::string>& names) override {
    if (ended_) return false;
    for (std::size_t added = 0; added < max;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        if (errno != 0) error_ = LastError();
        ended_ = true;
        return added > 0 && !error_;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
      ++added;
    }
    return true;
  }
  std::error_code error() const override { return error_; }

 private:
  DIR* dir_;
  bool ended_ = false;
  std::error_code error_;
};

// Opens for writing without waiting for the reader of a named pipe; the descriptor then
// blocks as usual, so a write to a device or pipe is whole.
std::error_code OpenWritable(const std::string& path, int flags, std::unique_ptr<WritableFile>& file) {
  const int fd = Retried([&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | flags, 0666); });
  if (fd < 0) return LastError();
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  file = std::make_unique<PosixWritableFile>(fd);
  return {};
}

}  // namespace

FileSystem& MachineFiles() {
  static PosixFiles files;
  return files;
}

std::error_code PosixFiles::CreateNew(const std::string& path, std::unique_ptr<WritableFile>& file) {
  return OpenWritable(path, O_CREAT | O_EXCL, file);
}

std::error_code PosixFiles::CreateOrTruncate(const std::string& path, std::unique_ptr<WritableFile>& file) {
  return OpenWritable(path, O_CREAT | O_TRUNC, file);
}

std::error_code PosixFiles::OpenAppend(const std::string& path, std::unique_ptr<WritableFile>& file) {
  return OpenWritable(path, O_CREAT | O_APPEND, file);
}

std::error_code PosixFiles::OpenRead(const std::string& path, std::unique_ptr<ReadableFile>& file) {
  // Non-blocking, so that opening a named pipe with no writer does not wait.
  const int fd = Retried([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return LastError();
  FileInfo info;
  // Taken from the open descriptor, so it describes the file actually read even if the name is
  // swapped later; no Descriptor owns fd yet, so a failure closes it by hand.
  if (const std::error_code error = StatOf(fd, "", info)) {
    ::close(fd);
    return error;
  }
  file = std::make_unique<PosixReadableFile>(fd, info);
  return {};
}

std::error_code PosixFiles::Publish(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Any other failure, such as EEXIST when `to` exists, is returned at once; only a rename kind
  // the file system lacks moves on to the fallbacks.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return LastError();
  // A file system without the no-replace rename: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno != EPERM && errno != ENOSYS && errno != ENOTSUP && errno != EMLINK) return LastError();
  // Neither (some network and foreign file systems): a look first, then a plain rename.
  struct stat st {};
  // The name counts as taken when lstat finds anything there, a dangling link too.
  if (::lstat(to.c_str(), &st) == 0) return Error(std::errc::file_exists);
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : LastError();
}

std::error_code PosixFiles::Replace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : LastError();
}

std::error_code PosixFiles::SyncFolder(const std::string& folder) {
  // Syncing the folder itself makes the names created or renamed in it durable.
  const int fd = Retried([&] { return ::open(Folder(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  Descriptor closer(fd);
  // A file system that cannot sync a folder says EINVAL: nothing more can be done there.
  if (Retried([&] { return ::fsync(fd); }) != 0 && errno != EINVAL) return LastError();
  return {};
}

// Between the look and the unlink another process could still swap the file: no system call
// removes a name only if it names a given inode. The window is one system call wide.
std::error_code PosixFiles::RemoveIfSame(const std::string& path, const FileId& id) {
  FileInfo info;
  if (const std::error_code error = StatOf(-1, path, info)) return error;
  // When the name now holds another file, file_exists is returned and nothing is removed; a
  // missing name returns Stat's error.
  if (info.id != id) return Error(std::errc::file_exists);
  return Remove(path);
}

std::error_code PosixFiles::Remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code() : LastError();
}

std::error_code PosixFiles::Stat(const std::string& path, FileInfo& info) {
  if (path.empty()) return Error(std::errc::no_such_file_or_directory);
  return StatOf(-1, path, info);
}

std::error_code PosixFiles::CreateFolders(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // An existing folder is no error; a failure keeps its value but moves to the generic category,
  // like the other codes here.
  if (error) return {error.value(), std::generic_category()};
  return {};
}

std::error_code PosixFiles::ListFolder(const std::string& folder, std::unique_ptr<FolderListing>& listing) {
  DIR* dir = ::opendir(Folder(folder));
  if (dir == nullptr) return LastError();
  listing = std::make_unique<PosixFolderListing>(dir);
  return {};
}

std::error_code PosixFiles::FreeSpace(const std::string& folder, uint64_t& free_bytes, uint64_t& total_bytes) {
  struct statvfs fs {};
  if (Retried([&] { return ::statvfs(Folder(folder), &fs); }) != 0) return LastError();
  // f_bavail counts the blocks open to unprivileged users: 1000 blocks of 4096 bytes give 4096000.
  // The cast to 64 bits comes before the product.
  free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  total_bytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
  return {};
}

std::error_code PosixFiles::ReadLink(const std::string& path, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return LastError();
    // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
    // cut. A 300-byte target gives 256 at first; the buffer grows to 512, and 300 then fits.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      target = std::move(buffer);
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::error_code PosixFiles::CopyOwnerAndMode(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return LastError();
  // Owner before mode: a chown can clear the set-user and set-group bits, and the chmod after it
  // restores them; 07777 keeps the permission and special bits only.
  if (::chown(to.c_str(), st.st_uid, st.st_gid) != 0) return LastError();
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return LastError();
  return {};
}

std::error_code PosixFiles::RewriteInPlace(const std::string& path, std::span<const uint8_t> data) {
  // The file keeps its inode: there is no temporary file or rename, and the bytes are written over
  // it from offset 0.
  const int fd = Retried([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
  if (fd < 0) return LastError();
  Descriptor closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return LastError();
  const auto old_size = static_cast<off_t>(st.st_size);
  const auto new_size = static_cast<off_t>(data.size());
  if (new_size > old_size) {
    // The growth is reserved before any byte is overwritten, so a full disk fails while the old
    // content is still whole: 100 bytes growing to 150 reserve 50 at offset 100. posix_fallocate
    // returns its error rather than setting errno, and a file system that does not support it is
    // let through.
    const int reserved = ::posix_fallocate(fd, old_size, new_size - old_size);
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) return {reserved, std::generic_category()};
  }
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t put =
        Retried([&] { return ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done)); });
    if (put < 0) return LastError();
    if (put == 0) return Error(std::errc::io_error);
    done += static_cast<std::size_t>(put);
  }
  // Cuts off the tail when the new content is shorter: 60 bytes written over 100 leave 60.
  if (Retried([&] { return ::ftruncate(fd, new_size); }) != 0) return LastError();
  if (Retried([&] { return ::fsync(fd); }) != 0) return LastError();
  return closer.Close();
}

namespace {

// flock: tied to the open file, so it ends when the descriptor closes or the process dies.
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::error_code PosixFiles::LockFile(const std::string& path, std::unique_ptr<FileLock>& lock) {
  const int fd = Retried([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644); });
  if (fd < 0) return LastError();
  // Non-blocking: a lock held through another open file, in this process or another, fails at once
  // instead of waiting.
  if (Retried([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    const int error = errno;
    ::close(fd);
    // errno is saved before close can change it; EWOULDBLOCK is reported as EAGAIN.
    return {error == EWOULDBLOCK ? EAGAIN : error, std::generic_category()};
  }
  lock = std::make_unique<PosixFileLock>(fd);
  return {};
}

}  // namespace drv
