#pragma once

#include <cstdint>
#include <string>

namespace veltro::os {

uint32_t currentProcessId();

// Ends the whole process at once with `exitCode`; no destructors run.
[[noreturn]] void terminateCurrentProcess(uint32_t exitCode);

// The process's command line without the program name, as one text: the
// arguments joined by single blanks.
std::wstring commandLine();

// Starts `program` with `commandLine` as its whole command line (what
// commandLine() returns in it), not waiting for it. Returns its process id, or
// 0 on failure.
uint32_t startProcess(const std::wstring& program, const std::wstring& commandLine);

// Tells the user about a fatal start-up problem (an error icon and an OK button
// on a desktop; a line on standard error here). Returns when acknowledged.
void messageBox(const std::wstring& text, const std::wstring& caption);

// True when a 32-bit process runs on a 64-bit system. Never the case here.
bool isWow64Process();

// The user's local application-data folder, or empty when there is none.
// Here: $XDG_DATA_HOME, else $HOME/.local/share; only when the folder exists.
std::string userLocalAppDir();

// The path separator of file names.
const char* fileSeparator();

// Creates the directory and its missing parents, private to the user.
// True when it exists afterwards.
bool createDirectories(const std::string& path);

}  // namespace veltro::os
