// The program's entry point. A program of the system defines wWinMain. On
// Windows it is the GUI-subsystem entry that the C runtime calls (C linkage;
// the handle and text types of the Windows declaration are pointers of the
// same size). Elsewhere the seam's main() calls it with empty arguments. The
// program reads its command line with commandLine() either way.
#pragma once

extern "C" int wWinMain(void* instance, void* previousInstance, wchar_t* commandLine, int showCommand);
