// The previous output kept by the stabiliser for the transparent border, so that a host may
// hand a different destination every frame.
#pragma once

#include <cstdint>
#include <vector>

#include "FramePlanes.h"
#include "FrameView.h"
#include "Translation.h"

namespace qv {
namespace quell {

/// One picture of the output's size, kept whole once and then along a band of each edge (see
/// JitterquellExtensions::keepPrevious for the rule). A cycle calls begin before it writes the
/// destination, fill where the destination lies uncovered, and finish after the picture is
/// written.
class KeptOutput {
public:
    /// Frames whose uncovered extents make up the band.
    static constexpr int kWindow = 64;
    /// Pixels (rows) added to the band beyond the largest extent of the window.
    static constexpr uint32_t kMargin = 16;

    /// Starts a cycle writing dst. A dst of another size or format than the kept picture gives
    /// a new, empty one (allocated here: the first frame of a size). fresh marks a destination
    /// known to hold no earlier output (a frame just rebuilt).
    void begin(const FrameView& dst, bool fresh);

    /// Before (or, for a move that writes only what it covers, after) the picture is written:
    /// copies the kept picture into the given border of dst. The previous call's destination
    /// still holds the previous output: there only the part within the band is filled, and
    /// beyond it dst keeps what it holds. Nothing is filled while nothing has been kept, nor
    /// into the previous destination while the kept picture is stale.
    void fill(const FrameView& dst, const PlaneBorder uncovered[3]);

    /// After the picture is written with a transparent border: notes what this frame left
    /// uncovered (nothing for a copy of the whole picture) and keeps dst's band, or the whole
    /// of dst when the kept picture is new or stale.
    void finish(const FrameView& dst, const PlaneBorder uncovered[3]);

    /// After a picture is written without a transparent border: nothing is kept, the kept
    /// picture is stale and the next transparent frame keeps its output whole.
    void finishOpaque(const FrameView& dst);

    /// Frees the kept picture (the setting is off).
    void release();

    /// The band of each plane that finish last kept (for tests and measurements).
    const PlaneBorder* band() const { return band_; }
    /// Bytes finish and fill copied in the last cycle.
    uint64_t copiedBytes() const { return copied_; }

private:
    void remember(const FrameView& dst);

    std::vector<uint8_t> buffer_;  // the kept picture, tightly laid out
    FrameView kept_;               // view of buffer_ (null planes while there is none)
    bool whole_{false};            // buffer_ holds an output in every plane byte
    bool stale_{true};             // the next finish keeps the whole output
    bool sameDst_{false};          // this cycle's dst is the previous cycle's
    FrameView last_;               // the previous cycle's destination
    bool lastValid_{false};
    PlaneBorder history_[kWindow][3];  // uncovered extents of the last frames, a ring
    int historyPos_{0};
    PlaneBorder band_[3];
    uint64_t copied_{0};
};

}  // namespace quell
}  // namespace qv
