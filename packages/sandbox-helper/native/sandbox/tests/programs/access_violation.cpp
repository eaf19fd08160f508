// Ends with an access violation, for the tests of exit-code pass-through.
#include <windows.h>

int main() {
  // No error dialog: the process just ends with STATUS_ACCESS_VIOLATION.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
