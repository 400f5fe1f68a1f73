// A host that only knows the public headers.
#include <cstdio>
#include <cstring>

#include "Frame.h"
#include "FrameView.h"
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
    // The view overload over the frames' buffers, with an extension set: both exported.
    qv::quell::JitterquellExtensions extensions;
    extensions.keepPrevious = true;
    stabiliser.setExtensions(extensions);
    if (qv::quell::frameViewProblem(qv::quell::frameView(src)) != nullptr ||
        !stabiliser.stabilise(qv::quell::frameView(src), qv::quell::frameView(dst))) {
        return 3;
    }
    std::printf("%s %ux%u\n", qv::quell::JitterquellOpenCv::getVersion(), dst.width, dst.height);
    return std::strcmp(qv::quell::JitterquellOpenCv::getVersion(), JQ_VERSION_STRING) == 0 ? 0 : 2;
}
