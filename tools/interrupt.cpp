#include "interrupt.h"

#include <atomic>
#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Set by a signal handler or, on Windows, by the console's handler thread.
std::atomic<int> received{0};

#if defined(_WIN32)
// The console's events in place of signals. Ctrl-C and Ctrl-Break stop the
// command as SIGINT does elsewhere. Closing the console, logging off and
// shutting down stop it as SIGTERM does; after those the system ends the
// process as soon as the handler returns (or after its own grace period),
// so the handler does not return: the main thread, once the command has
// ended through its own exits, ends the process and this thread with it.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      received = SIGINT;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      received = SIGTERM;
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}
#else
extern "C" void onInterrupt(int signal) { received = signal; }
#endif

}  // namespace

void installInterruptHandlers() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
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

int interruptSignal() { return received.load(); }
