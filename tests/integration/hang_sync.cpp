// A disk that hangs, for tests, loaded into a program with LD_PRELOAD: every fsync() of a
// file or folder under $DRV_HANG_SYNC_UNDER waits for as long as the file named by
// $DRV_HANG_SYNC_WHILE exists, as a hung network file system or a dying disk does.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool UnderHungFolder(int fd) {
  const char* under = ::getenv("DRV_HANG_SYNC_UNDER");
  if (under == nullptr || *under == '\0') return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  return ::strncmp(path, under, ::strlen(under)) == 0;
}

void WaitWhileHung() {
  const char* flag = ::getenv("DRV_HANG_SYNC_WHILE");
  if (flag == nullptr) return;
  struct stat info {};
  const timespec step{0, 10 * 1000 * 1000};
  while (::stat(flag, &info) == 0) ::nanosleep(&step, nullptr);
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  if (UnderHungFolder(fd)) WaitWhileHung();
  return real(fd);
}
