#include <malloc.h>

#include "veltro/os/Entry.h"

int main() {
    // The agent moves each message through buffers of its size, allocated and
    // freed per message. Left to itself glibc hands freed memory above a few
    // MiB back to the system (and takes messages above its mapping threshold
    // straight from it), so that every large message faults its pages in and
    // zero-fills them again; kept in the heap they are reused. Resident memory
    // stays at its high-water mark instead of shrinking between bursts.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);   // glibc's largest
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return wWinMain(nullptr, nullptr, nullptr, 0);
}
