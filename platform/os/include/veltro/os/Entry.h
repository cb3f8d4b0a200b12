// The program's entry point. A program of the system defines wWinMain; on
// Windows it is the GUI-subsystem entry, here the seam's main() calls it with
// empty arguments (the program reads its command line with commandLine()).
#pragma once

int wWinMain(void* instance, void* previousInstance, wchar_t* commandLine, int showCommand);
