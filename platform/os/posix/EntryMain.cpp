#include "veltro/os/Entry.h"

int main() { return wWinMain(nullptr, nullptr, nullptr, 0); }
