// Construction, working-state clearing and the per-frame cycle of the OpenCV stabiliser.
#include "JitterquellOpenCv.h"

#include <cstring>

#include "AffineWarp.h"
#include "FeatureTracking.h"
#include "FramePlanes.h"
#include "JitterquellClock.h"
#include "PixelFormat.h"
#include "StabiliserInternal.h"
#include "TransformState.h"

namespace qv {
namespace quell {

namespace {

// A raw picture over a foreign buffer whose valid length is shorter than its format needs
// would be read past its end by every stage. A buffer the frame allocated itself has the
// format's full length whatever the valid length says. Compressed and unknown formats are
// only ever copied, by `size`.
bool pictureFitsBuffer(const Frame& src) {
    const FormatFamily family = formatFamily(src.fourcc);
    if (family == FormatFamily::Compressed || family == FormatFamily::Unknown) {
        return true;
    }
    uint32_t length = 0;
    return frameBufferLength(src.fourcc, src.width, src.height, length) &&
           (src.ownsData || src.size >= length);
}

}  // namespace

JitterquellOpenCv::JitterquellOpenCv() : transformState(std::make_unique<TransformState>()) {
    // liveParams and cycleParams start from the record defaults; a new stabiliser then
    // holds its own construction values in liveParams.
    liveParams.aOffsetLimit = 0.2f;
    liveParams.xFilterCoeff = 0.0f;
    liveParams.yFilterCoeff = 0.0f;
    liveParams.aFilterCoeff = 0.0f;
    liveParams.reserved17 = 0.0f;
    liveParams.reserved18 = 0.0f;
    resetState();
    // The once-per-process proofs that the own tracker and warp give OpenCV's results, and
    // the first similarity fit, run here, with the first stabiliser, so that no frame waits
    // for them.
    fastTrackerInUse();
    ownWarpInUse();
    primeSimilarityFit();
}

JitterquellOpenCv::~JitterquellOpenCv() = default;

void JitterquellOpenCv::resetState() {
    if (procWidth > 0 && procHeight > 0) {
        const size_t n = static_cast<size_t>(procWidth) * static_cast<size_t>(procHeight);
        for (cv::Mat& gray : grayFrames) {
            if (!gray.empty()) {
                std::memset(gray.data, 128, n);
            }
        }
        for (cv::Mat& spectrum : spectra) {
            if (!spectrum.empty()) {
                std::memset(spectrum.data, 0, n * 2 * sizeof(float));
            }
        }
        if (!windowed.empty()) {
            std::memset(windowed.data, 0, n * sizeof(float));
        }
    }
    std::fill(std::begin(historyX), std::end(historyX), 0.0);
    std::fill(std::begin(historyY), std::end(historyY), 0.0);
    std::fill(std::begin(historyA), std::end(historyA), 0.0);
    historyPos = 0;
    curIndex = 0;
    sumX = sumY = sumA = 0.0;
    smoothX = smoothY = smoothA = 0.0;
    offsetX = offsetY = offsetA = 0.0;
    instantX = instantY = instantA = 0.0;
}

bool JitterquellOpenCv::stabilise(const Frame& src, Frame& dst) {
    const int64_t start = clockTicks();
    if (src.size == 0 || src.width == 0 || src.height == 0 || src.data == nullptr ||
        !pictureFitsBuffer(src)) {
        return false;
    }
    // The result is written while the source is read: one buffer cannot be both.
    if (&src == &dst || src.data == dst.data) {
        return false;
    }
    if (!beginCycle(src.width, src.height)) {
        return false;
    }
    measureMotion(tightView(src));
    transformFrame(src, dst);
    endCycle(start);
    return true;
}

bool JitterquellOpenCv::stabilise(const FrameView& src, const FrameView& dst) {
    const int64_t start = clockTicks();
    // A view cannot be rebuilt: dst must already be src's picture, in memory of its own.
    if (frameViewProblem(src) != nullptr || frameViewProblem(dst) != nullptr ||
        dst.width != src.width || dst.height != src.height || dst.fourcc != src.fourcc ||
        viewsOverlap(src, dst)) {
        return false;
    }
    if (!beginCycle(src.width, src.height)) {
        return false;
    }
    measureMotion(src);
    transformView(src, dst, nullptr, nullptr, false);
    endCycle(start);
    return true;
}

bool JitterquellOpenCv::beginCycle(uint32_t width, uint32_t height) {
    {
        std::lock_guard<std::mutex> lock(paramsMutex);
        cycleParams = liveParams;
        cycleExtensions = liveExtensions;
    }
    // Every image of the cycle has int rows and columns: a wider or higher picture (a one-row
    // or one-column picture can have a 32-bit buffer length beyond that) cannot be processed.
    constexpr uint32_t kLargestSide = 2147483647u;
    if (width > kLargestSide || height > kLargestSide) {
        return false;
    }
    // Types 1 and 2 process the source divided by the scale factor: a source smaller than
    // the factor would give an empty processing image.
    return !(cycleParams.enable && cycleParams.type != TYPE_2D_FFT &&
             (width / static_cast<uint32_t>(cycleParams.scaleFactor) == 0 ||
              height / static_cast<uint32_t>(cycleParams.scaleFactor) == 0));
}

void JitterquellOpenCv::measureMotion(const FrameView& source) {
    if (cycleParams.enable) {
        prepareFrame(source);
        if (cycleParams.type == TYPE_2D_FFT) {
            estimateFft();
        } else {
            estimateOpticalFlow();
        }
        smoothOffsets();
    } else {
        offsetX = offsetY = offsetA = 0.0;
    }
}

void JitterquellOpenCv::endCycle(int64_t start) {
    std::lock_guard<std::mutex> lock(paramsMutex);
    const int64_t end = clockTicks();
    liveParams.instantAOffset = static_cast<float>(offsetA);
    liveParams.processingTimeMks = static_cast<int32_t>(ticksToMicroseconds(end - start));
    liveParams.instantXOffset = truncateToInt32(offsetX);
    liveParams.instantYOffset = truncateToInt32(offsetY);
}

void JitterquellOpenCv::setExtensions(const JitterquellExtensions& extensions) {
    std::lock_guard<std::mutex> lock(paramsMutex);
    liveExtensions = extensions;
}

JitterquellExtensions JitterquellOpenCv::getExtensions() {
    std::lock_guard<std::mutex> lock(paramsMutex);
    return liveExtensions;
}

}  // namespace quell
}  // namespace qv
