/*
 * Forwards static calls to one stabiliser object, so a test can set up its state, run a single
 * stage and inspect the result. State accessors hand out references or raw pointers into the
 * object passed in, so writes take effect at once and nothing may be used after that object is
 * gone. Stage wrappers run only the stage they name, which leaves the caller to set whatever that
 * stage reads. The translate wrappers take just frames and a shift, with no object.
 */
#pragma once

// Test seam: reaches the working state and the private stages of the stabiliser.
#include <vector>

#include "JitterquellOpenCv.h"

namespace qv {
namespace quell {

struct JitterquellOpenCvProbe {
    using S = JitterquellOpenCv;
    static JitterquellParams& liveParams(S& s) { return s.liveParams; }
    // A test that calls a stage directly copies liveParams here after setParam, as the warp test
    // does before transformFrame.
    static JitterquellParams& cycleParams(S& s) { return s.cycleParams; }
    // The index is passed on unchecked.
    static cv::Mat& grayFrame(S& s, int i) { return s.grayFrames[i]; }
    static cv::Mat& colorWork(S& s) { return s.colorWork; }
    static int32_t& curIndex(S& s) { return s.curIndex; }
    static int32_t& procWidth(S& s) { return s.procWidth; }
    static int32_t& procHeight(S& s) { return s.procHeight; }
    // Null while the array is unallocated, and dangling once the owning pointer is reset; fetch it
    // again after any stage that may reallocate.
    static uint16_t* cornerResponse(S& s) { return s.cornerResponse.get(); }
    static uint16_t* blockSums(S& s) { return s.blockSums.get(); }
    // Gives the owning pointer itself, so a test can replace or release the buffer, which the raw
    // pointer above cannot do.
    static std::unique_ptr<uint16_t[]>& cornerResponseArray(S& s) { return s.cornerResponse; }
    static std::unique_ptr<uint16_t[]>& blockSumsArray(S& s) { return s.blockSums; }
    static cv::Mat& hannWindow(S& s) { return s.hannWindow; }
    static cv::Mat& spectrum(S& s, int i) { return s.spectra[i]; }
    static cv::Mat& windowed(S& s) { return s.windowed; }
    static cv::Mat& crossSpectrum(S& s) { return s.crossSpectrum; }
    static cv::Mat& correlation(S& s) { return s.correlation; }
    static double* historyX(S& s) { return s.historyX; }
    static double* historyY(S& s) { return s.historyY; }
    static double* historyA(S& s) { return s.historyA; }
    static uint8_t& historyPos(S& s) { return s.historyPos; }
    static double& sumX(S& s) { return s.sumX; }
    static double& sumY(S& s) { return s.sumY; }
    static double& sumA(S& s) { return s.sumA; }
    static double& smoothX(S& s) { return s.smoothX; }
    static double& smoothY(S& s) { return s.smoothY; }
    static double& smoothA(S& s) { return s.smoothA; }
    // Writing the three offsets stands in for motion estimation: 3.6, -2.2 and 0.13 make
    // transformFrame turn by 0.13 radians and shift by (3.6, -2.2) pixels.
    static double& offsetX(S& s) { return s.offsetX; }
    static double& offsetY(S& s) { return s.offsetY; }
    static double& offsetA(S& s) { return s.offsetA; }
    static double& instantX(S& s) { return s.instantX; }
    static double& instantY(S& s) { return s.instantY; }
    static double& instantA(S& s) { return s.instantA; }
    static double& scaleX(S& s) { return s.scaleX; }
    static double& scaleY(S& s) { return s.scaleY; }

    static void resetState(S& s) { s.resetState(); }
    static void prepareFrame(S& s, const Frame& f) { s.prepareFrame(f); }
    static void estimateFft(S& s) { s.estimateFft(); }
    static std::vector<cv::Point2f> detectFeatures(S& s, const uint8_t* p, uint32_t w, uint32_t h) {
        return s.detectFeatures(p, w, h);
    }
    static void estimateOpticalFlow(S& s) { s.estimateOpticalFlow(); }
    static void smoothOffsets(S& s) { s.smoothOffsets(); }
    static void transformFrame(S& s, const Frame& src, Frame& dst) { s.transformFrame(src, dst); }
    // Fixes the last three arguments to null, null and false, so tests through this wrapper cover
    // only that form of the call.
    static void transformView(S& s, const FrameView& src, const FrameView& dst) {
        s.transformView(src, dst, nullptr, nullptr, false);
    }
    static JitterquellExtensions& cycleExtensions(S& s) { return s.cycleExtensions; }
    // Dereferences the held pointer, so the state must already exist.
    static TransformState& transformState(S& s) { return *s.transformState; }

    static void translateSemiPlanar(const Frame& s, Frame& d, int32_t dx, int32_t dy) {
        S::translateSemiPlanar(s, d, dx, dy);
    }
    static void translatePacked422(const Frame& s, Frame& d, int32_t dx, int32_t dy) {
        S::translatePacked422(s, d, dx, dy);
    }
    static void translatePlanar420(const Frame& s, Frame& d, int32_t dx, int32_t dy) {
        S::translatePlanar420(s, d, dx, dy);
    }
    static void translateGray(const Frame& s, Frame& d, int32_t dx, int32_t dy) {
        S::translateGray(s, d, dx, dy);
    }
    // One routine serves RGB24, BGR24 and YUV24, as translateByFormat shows.
    static void translatePacked24(const Frame& s, Frame& d, int32_t dx, int32_t dy) {
        S::translatePacked24(s, d, dx, dy);
    }
};

}  // namespace quell
}  // namespace qv
