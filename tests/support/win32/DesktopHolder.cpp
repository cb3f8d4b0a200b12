// Keeps wine's desktop in use for a whole test run (scripts/test-windows.sh
// starts it before ctest and ends it with the wineserver).
//
// Under wine, the first program that needs the desktop (a message box does)
// starts the desktop process, and that process inherits the program's
// standard error at the Unix level: for a test, ctest's pipe. The desktop
// process lives while any program uses the desktop, so with tests running
// side by side it can hold a finished test's pipe open past its time-out.
// Started first, with its output sent elsewhere, this program makes the
// desktop process hold nothing of a test's.
#include <windows.h>

int main() {
    if (GetDesktopWindow() == nullptr) return 1;
    Sleep(INFINITE);
    return 0;
}
