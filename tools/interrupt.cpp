#include "interrupt.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t received = 0;

extern "C" void onInterrupt(int signal) { received = signal; }

}  // namespace

void installInterruptHandlers() {
#if defined(_WIN32)
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
#else
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // Reads and writes in progress go on; the next row sees the flag.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

int interruptSignal() { return int(received); }
