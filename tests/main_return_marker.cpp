// Loaded into the tool with LD_PRELOAD by the tests: writes a marker line to
// standard output as soon as main returns, before the exit handlers flush
// any stream. A line that main left in a stream's buffer comes after it.
#include <dlfcn.h>
#include <unistd.h>

namespace {

using Main = int (*)(int, char**, char**);
using Start = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);

Main real_main = nullptr;

int marked_main(int argc, char** argv, char** envp) {
  int status = real_main(argc, argv, envp);
  constexpr char kMarker[] = "<main returned>\n";
  ssize_t ignored = write(1, kMarker, sizeof kMarker - 1);
  static_cast<void>(ignored);
  return status;
}

}  // namespace

// The C library's start-up calls main through this.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtld_fini)(), void* stack_end) {
  real_main = main;
  auto real_start = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
  return real_start(marked_main, argc, argv, init, fini, rtld_fini, stack_end);
}
