// The session of a fuzz target's named objects, its own for the run: the one
// scripts/fuzz.sh names in VELTRO_SESSION, else one named after the target
// and the process. The folder and whatever is left in it (a live agent holds
// its objects to the end) go when the run ends; libFuzzer ends a run with
// exit(), and scripts/fuzz.sh removes what a crash left.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "veltro/os/NamedObjects.h"

namespace fuzzing {

inline void useOwnSession(const char* target) {
    static std::string session;
    const char* given = std::getenv("VELTRO_SESSION");
    session = given != nullptr && *given != '\0' ? given : std::string(target) + std::to_string(getpid());
    setenv("VELTRO_SESSION", session.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(veltro::os::sessionObjectFolder(session), ignored);
    });
}

}  // namespace fuzzing
