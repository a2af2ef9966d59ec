// Default options of the undefined-behaviour checker, compiled into the program
// itself so it starts without any environment variable.
//
// The web engine's JavaScript core is built without RTTI: when it releases a
// shared pointer through the sanitised copy of the standard library's
// out-of-line release, the dynamic type check sees no type and reports an
// invalid vptr. That one report is suppressed; every other check stays fatal.
// The checker reads suppressions only from a file, so the list goes into an
// anonymous memory file. A caller's UBSAN_OPTIONS still wins over these.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr char kSuppressions[] = "vptr:shared_ptr_base.h\n";

}  // namespace

extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  static char options[64] = "";
  if (options[0] != '\0') return options;
  const int fd = ::memfd_create("qfh-ubsan-suppressions", MFD_CLOEXEC);
  if (fd < 0) return "";
  const auto size = static_cast<ssize_t>(sizeof kSuppressions - 1);
  if (::write(fd, kSuppressions, sizeof kSuppressions - 1) != size) {
    ::close(fd);
    return "";
  }
  std::snprintf(options, sizeof options, "suppressions=/proc/self/fd/%d", fd);
  return options;
}
