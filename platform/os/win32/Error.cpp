// The calling thread's last error and the system's error texts, Win32 flavour.
#include <windows.h>

#include <string>

#include "veltro/os/Error.h"
#include "veltro/os/Text.h"

namespace veltro::os {

namespace {
// Kept apart from the thread's Windows error, which every later system call
// (the C runtime's included) may overwrite before the caller looks.
thread_local uint32_t tlsLastError = kErrorSuccess;
}  // namespace

uint32_t lastError() { return tlsLastError; }
void setLastError(uint32_t code) { tlsLastError = code; }

uint32_t errorFromSystem(uint32_t systemCode) { return systemCode; }

std::string systemErrorText(uint32_t systemCode) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, systemCode, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(systemCode);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
        message.pop_back();
    }
    return narrow(message);
}

}  // namespace veltro::os
