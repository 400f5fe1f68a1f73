// A host that only knows the public headers.
#include <cstdio>
#include <cstring>

#include "Frame.h"
#include "Jitterquell.h"
#include "JitterquellOpenCv.h"
#include "JitterquellVersion.h"

int main() {
    qv::quell::JitterquellOpenCv stabiliser;
    qv::quell::Frame src(64, 48, qv::quell::YUV24);
    qv::quell::Frame dst;
    if (!stabiliser.setParam(qv::quell::ENABLE, 0.0f) || !stabiliser.stabilise(src, dst)) {
        return 1;
    }
    std::printf("%s %ux%u\n", qv::quell::JitterquellOpenCv::getVersion(), dst.width, dst.height);
    return std::strcmp(qv::quell::JitterquellOpenCv::getVersion(), JQ_VERSION_STRING) == 0 ? 0 : 2;
}
