#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace veltro::os {

uint32_t currentProcessId();

// A mark of the running process `pid` that a later process given the same id
// does not share (it is made from the process's start time): two calls give
// the same mark while that very process runs. 0 when no process of that id
// runs; a process that has ended counts as ended even before its parent has
// reaped it. Never 0 for a running process, and 1 for one whose start time
// cannot be read at the moment: compared with an earlier mark, 1 says only
// that a process of that id runs.
uint32_t processStartMark(uint32_t pid);

// Raises the number of handles the process may hold to the most the system
// allows it (POSIX: the soft RLIMIT_NOFILE up to the hard one) and returns that
// number; 0 when it cannot be read. Windows has no such limit: a large number.
uint64_t raiseHandleLimit();

// Ends the process `pid`, which need not be a child of this one, at once
// (SIGKILL; TerminateProcess, then up to 5 s for it to be gone). A process
// that has ended already is left alone. For a child, Child.h.
void endProcess(uint32_t pid);

// Ends the whole process at once with `exitCode`; no destructors run.
[[noreturn]] void terminateCurrentProcess(uint32_t exitCode);

// The process's command line without the program name, as one text: the
// arguments joined by single blanks. On Windows a command line that does not
// start with the program's name (a launcher's CreateProcessW with the fields
// alone) is taken whole, as it is.
std::wstring commandLine();

// Starts `program` with `commandLine` as its whole command line (what
// commandLine() returns in it), not waiting for it. Returns its process id, or
// 0 on failure.
uint32_t startProcess(const std::wstring& program, const std::wstring& commandLine);

// Calls `onRequest` each time the system asks the process to stop the way a
// service manager or a terminal does: SIGTERM or SIGINT on POSIX, Ctrl+C or
// Ctrl+Break in a console on Windows. It runs on a thread of its own that
// nobody joins and that holds nothing, so the process may end while it waits;
// it must return promptly. Call it once, before the process starts any other
// thread: on POSIX the two signals are blocked in the calling thread, which
// every thread started later inherits, and taken by the waiting thread alone.
// False, with lastError() set, when the watch could not be set up; the signals
// then keep their default action.
bool watchStopRequests(std::function<void()> onRequest);

// Tells the user about a fatal start-up problem (an error icon and an OK button
// on a desktop; a line on standard error without one, and on POSIX). Returns
// when acknowledged.
void messageBox(const std::wstring& text, const std::wstring& caption);
// Shows text the user asked for (a program's help): on standard output, and
// on Windows, where a GUI program may have none, in a message box with
// `caption` instead.
void showText(const std::string& text, const std::wstring& caption);

// Writes `line` and a line end to the process's standard error, when it has
// one; never waits for a user (unlike messageBox).
void writeStandardError(const std::string& line);

// True when a 32-bit process runs on a 64-bit system (IsWow64Process, looked
// up at run time). Never the case on POSIX.
bool isWow64Process();

// The user's local application-data folder, or empty when there is none; only
// when the folder exists. POSIX: $XDG_DATA_HOME, else $HOME/.local/share.
// Windows: %LOCALAPPDATA%, else the user's known local application-data folder.
std::string userLocalAppDir();

// The path separator of file names.
const char* fileSeparator();

// Creates the directory and its missing parents, private to the user.
// True when it exists afterwards.
bool createDirectories(const std::string& path);

}  // namespace veltro::os
