// Prints the library version.
#include <cstdio>

#include "JitterquellOpenCv.h"

int main() {
    std::printf("Jitterquell %s\n", qv::quell::JitterquellOpenCv::getVersion());
    return 0;
}
