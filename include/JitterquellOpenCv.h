#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "Frame.h"
#include "FrameView.h"
#include "Jitterquell.h"

namespace qv {
namespace quell {

struct JitterquellOpenCvProbe;
struct TransformState;

/// Settings beside the parameter record, all off by default: with every one off the stabiliser
/// behaves exactly as without them. Set with `JitterquellOpenCv::setExtensions`.
struct JitterquellExtensions {
    /// Rotate and move the subsampled formats (NV12, NV21, YU12, YV12, YUYV, UYVY) by fractions
    /// of a pixel whenever GRAY and the 3-byte formats are warped: type 2, or a constant
    /// rotation. Each plane is warped bilinearly at its own resolution (the luma plane with the
    /// luma transform, the chroma planes with the same motion for chroma sited as MPEG-2 and
    /// H.264 site it); a move by whole pixels (types 0 and 1) stays the whole-pixel translation.
    bool planarWarp{false};
    /// The library keeps what the transparent border needs, so that a host may hand a different
    /// destination every frame and still find the previous output in the uncovered border.
    ///
    /// The stabiliser keeps one picture of the output's size. The first output of a size (and
    /// the first after the setting is turned on, or after frames without the transparent
    /// border) is kept whole; afterwards only a band along each edge is refreshed: per plane and
    /// side, the largest extent any of the last 64 frames left uncovered, plus 16 pixels (16
    /// rows), at most the plane. Before a frame is written, the border it leaves uncovered is
    /// filled from the kept picture; after it is written, the band is kept. A pixel outside
    /// the band that a frame uncovers shows the output of the last frame whose band held it
    /// (an older output): a move that grows by more than 16 pixels within one frame beyond
    /// anything the last 64 frames uncovered shows that older output beyond the band.
    /// A destination with the previous call's planes and strides is taken to hold the
    /// previous output: it is filled within the band only, and beyond the band keeps what it
    /// holds (for a reused destination, the previous output itself). Until an output of the
    /// size has been kept, uncovered pixels keep what the destination holds. Without the
    /// transparent border nothing is kept or filled: the border is cleared as it is without the
    /// setting. The first transparent frame after such frames keeps its output whole; a new
    /// destination on that frame is filled from the output kept before them (the previous
    /// call's destination is not filled at all).
    bool keepPrevious{false};
};

/// The stabiliser, built on OpenCV.
///
/// Parameter calls (`init`, `setParam`, `getParams`, `getParam` other than the applied
/// offsets 13 to 15) may come from any thread while `stabilise` runs. `stabilise`, the
/// commands, `getOffsets` and `getParam` 13 to 15 belong to one thread at a time.
class JQ_API JitterquellOpenCv : public Jitterquell {
public:
    JitterquellOpenCv();
    ~JitterquellOpenCv() override;

    JitterquellOpenCv(const JitterquellOpenCv&) = delete;
    JitterquellOpenCv& operator=(const JitterquellOpenCv&) = delete;

    bool init(const JitterquellParams& params) override;
    bool setParam(JitterquellParam id, float value) override;
    float getParam(JitterquellParam id) override;
    void getParams(JitterquellParams& params) override;
    bool executeCommand(JitterquellCommand id) override;
    /// Stabilises one frame into dst, which is rebuilt to src's geometry and format when it
    /// differs. Returns false, touching neither dst nor the stabiliser's state, when src has
    /// no picture (zero width, height or size, or null data), when its `size` is shorter than
    /// the picture of its raw format over a buffer it does not own (a buffer the frame
    /// allocated has the picture's full length), or when for types 1 and 2 it is narrower or lower
    /// than the scale factor (no processing image can be made of it), or when src and dst are the
    /// same frame or share one buffer.
    bool stabilise(const Frame& src, Frame& dst) override;
    /// Stabilises one picture held by the caller: src is only read, dst written, both where
    /// they are (their padding untouched). The same cycle as the `Frame` overload and the same
    /// result bytes. Returns false, with nothing written and the stabiliser's state untouched,
    /// when either view has a problem (frameViewProblem), when dst differs from src in width,
    /// height or format (a view cannot be rebuilt), when a plane of src and a plane of dst
    /// overlap in memory, or when for types 1 and 2 src is narrower or lower than the scale
    /// factor. Where a `Frame` destination would become a copy of the source, every plane of
    /// dst receives src's plane.
    bool stabilise(const FrameView& src, const FrameView& dst);
    void getOffsets(float& dX, float& dY, float& dA) override;
    bool decodeAndExecuteCommand(const uint8_t* data, int32_t size) override;

    /// Library version text.
    static const char* getVersion();

    /// Sets the extensions; like setParam, from any thread, taking effect at the next cycle.
    void setExtensions(const JitterquellExtensions& extensions);
    /// The extensions as last set.
    JitterquellExtensions getExtensions();

private:
    friend struct JitterquellOpenCvProbe;

    void resetState();
    // The steps of stabilise that both overloads share: the snapshot of the settings (false
    // when a type 1 or 2 cycle cannot process a source of this size), the motion of the cycle,
    // the publication of its results.
    bool beginCycle(uint32_t width, uint32_t height);
    void measureMotion(const FrameView& source);
    void endCycle(int64_t start);
    void prepareFrame(const Frame& source);
    void prepareFrame(const FrameView& source);
    void estimateFft();
    std::vector<cv::Point2f> detectFeatures(const uint8_t* pixels, uint32_t width, uint32_t height);
    void estimateOpticalFlow();
    void smoothOffsets();
    void transformFrame(const Frame& src, Frame& dst);
    // The transformation of views; with the frames given, a copy of the whole picture is the
    // frames' copy assignment (which carries size and metadata) instead of the planes' copy.
    // dstFresh marks a destination just rebuilt, which holds no earlier output.
    void transformView(const FrameView& src, const FrameView& dst, const Frame* srcFrame,
                       Frame* dstFrame, bool dstFresh);

    // Whole-pixel moves. With clearUncovered set, every byte of dst's picture that the move
    // does not write is set to 0, so that dst needs no clearing beforehand.
    static void translateSemiPlanar(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                    bool clearUncovered = false);
    static void translatePacked422(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                   bool clearUncovered = false);
    static void translatePlanar420(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                   bool clearUncovered = false);
    static void translateGray(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                              bool clearUncovered = false);
    static void translatePacked24(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                  bool clearUncovered = false);

    JitterquellParams liveParams;   // set by the host, outputs of the last cycle; paramsMutex
    JitterquellParams cycleParams;  // snapshot of liveParams taken at the start of a cycle
    std::mutex paramsMutex;         // guards liveParams and liveExtensions
    JitterquellExtensions liveExtensions;   // set by the host; paramsMutex
    JitterquellExtensions cycleExtensions;  // snapshot of liveExtensions taken with cycleParams

    cv::Mat grayFrames[2];  // luma processing images of the newest and the previous frame
    cv::Mat colorWork;      // reduced packed source picture before its gray conversion
    int32_t curIndex{0};    // gray frame that receives the next prepared frame, 0 or 1
    int32_t procWidth{0};   // width of every processing image
    int32_t procHeight{0};  // height of every processing image
    std::unique_ptr<uint16_t[]> cornerResponse;  // feature responses, procWidth x procHeight
    std::unique_ptr<uint16_t[]> blockSums;       // 3 x 3 block sums, procWidth x procHeight
    cv::Mat hannWindow;                          // 2D Hann window, CV_32FC1
    cv::Mat spectra[2];                          // spectrum of grayFrames[i], CV_32FC2
    cv::Mat windowed;                            // windowed current gray frame, CV_32FC1
    cv::Mat crossSpectrum;                       // cross spectrum of the two gray frames, CV_32FC2
    cv::Mat correlation;                         // correlation surface, CV_32FC1
    double historyX[256]{};                      // recent instantX values; the first 64 form a ring
    double historyY[256]{};                      // recent instantY values
    double historyA[256]{};                      // recent instantA values
    uint8_t historyPos{0};                       // next ring position to write, 0..63
    double sumX{0.0};                            // accumulated measured motion, source pixels
    double sumY{0.0};
    double sumA{0.0};     // accumulated measured rotation, radians
    double smoothX{0.0};  // smoothed accumulated motion
    double smoothY{0.0};
    double smoothA{0.0};
    double offsetX{0.0};  // compensation of the current cycle, source pixels
    double offsetY{0.0};
    double offsetA{0.0};   // compensation rotation, radians
    double instantX{0.0};  // measured motion between the previous and the newest frame
    double instantY{0.0};
    double instantA{0.0};
    double scaleX{1.0};  // source pixels per processing pixel, horizontally
    double scaleY{1.0};  // source pixels per processing pixel, vertically

    std::vector<int32_t> nearestCols;  // source column of each processing column, reduced path
    std::vector<int32_t> nearestRows;  // source row of each processing row, reduced path

    // Optical-flow pyramids (levels with their derivatives) of grayFrames[i]. The pyramid of
    // the current frame is kept for the next cycle, where that frame is the previous one.
    std::vector<cv::Mat> pyramids[2];
    std::vector<cv::Point2f> trackedPoints;  // tracked positions of the detected points
    std::vector<uint8_t> trackStatus;        // 1 where a point was tracked
    std::vector<float> trackError;           // tracking error of each point (unused)
    std::vector<cv::Point2f> keptPrevious;   // detected points that were tracked
    std::vector<cv::Point2f> keptCurrent;    // where they were tracked to
    // The transformation's working state: the warp's scratch space and the kept previous
    // output.
    std::unique_ptr<TransformState> transformState;
};

}  // namespace quell
}  // namespace qv
