// The library's entry point for the loader. The filter keeps no state, so
// attach and detach have nothing to do.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
