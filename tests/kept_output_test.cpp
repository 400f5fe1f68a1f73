// The previous output kept by the library: with a new destination every frame, the uncovered
// border shows what the `Frame` overload shows with one reused result frame; the band it keeps
// and what a pixel beyond it shows; a destination that is the previous one is not filled.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "FrameView.h"
#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "TestSupport.h"
#include "TransformState.h"
#include "ViewSupport.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

constexpr uint8_t kSentinel = 0x3C;

// What happens before a frame of the sequence.
enum class Event { None, Reset, Disable, Enable, OtherSize, FirstSize };

struct Step {
    int width;
    int height;
    Event event;
};

// A stream of shaky frames: a reset, the stabiliser switched off and on, a size change and a
// change back.
std::vector<Step> sequence() {
    std::vector<Step> steps;
    for (int i = 0; i < 44; ++i) {
        Event e = Event::None;
        int w = 96;
        int h = 64;
        if (i == 12) {
            e = Event::Reset;
        } else if (i == 19) {
            e = Event::Disable;
        } else if (i == 23) {
            e = Event::Enable;
        } else if (i == 30) {
            e = Event::OtherSize;
        } else if (i == 37) {
            e = Event::FirstSize;
        }
        if (i >= 30 && i < 37) {
            w = 80;
            h = 50;
        }
        steps.push_back({w, h, e});
    }
    return steps;
}

void apply(JitterquellOpenCv& s, Event e) {
    switch (e) {
        case Event::Reset:
            ASSERT_TRUE(s.executeCommand(RESET));
            break;
        case Event::Disable:
            ASSERT_TRUE(s.setParam(ENABLE, 0.0f));
            break;
        case Event::Enable:
            ASSERT_TRUE(s.setParam(ENABLE, 1.0f));
            break;
        default:
            break;
    }
}

// Format, type, planar warp.
using KeptCase = std::tuple<Fourcc, int, bool>;

class KeptPrevious : public ::testing::TestWithParam<KeptCase> {};

// The same stream through the `Frame` overload with one reused result frame, and through views
// with keepPrevious and a new destination of noise every frame (padded, its padding checked):
// every picture byte equal. The first frame of a size has nothing kept yet: its destination is
// zero-filled, as the reused frame is when it is rebuilt for the size.
TEST_P(KeptPrevious, NewDestinationsShowWhatOneReusedFrameShows) {
    const Fourcc fourcc = std::get<0>(GetParam());
    const int type = std::get<1>(GetParam());
    JitterquellExtensions extensions;
    extensions.planarWarp = std::get<2>(GetParam());
    JitterquellOpenCv reference;
    JitterquellOpenCv kept;
    reference.setExtensions(extensions);
    extensions.keepPrevious = true;
    kept.setExtensions(extensions);
    for (JitterquellOpenCv* s : {&reference, &kept}) {
        ASSERT_TRUE(s->setParam(TYPE, static_cast<float>(type)));
        ASSERT_TRUE(s->setParam(X_FILTER_COEFF, 0.95f));
        ASSERT_TRUE(s->setParam(Y_FILTER_COEFF, 0.95f));
        ASSERT_TRUE(s->setParam(A_FILTER_COEFF, 0.95f));
    }
    const std::vector<cv::Mat> large = shakyClip(96, 64, 44, 99);
    const std::vector<cv::Mat> small = shakyClip(80, 50, 44, 98);
    const std::vector<Step> steps = sequence();
    const size_t extra[3] = {5, 12, 3};
    Frame result;
    int uncovered = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Step& step = steps[i];
        apply(reference, step.event);
        apply(kept, step.event);
        const Frame source = toRawFormat((step.width == 96 ? large : small)[i], fourcc);
        PaddedPicture dst(fourcc, static_cast<uint32_t>(step.width),
                          static_cast<uint32_t>(step.height), extra, kSentinel);
        const bool firstOfSize =
            i == 0 || step.event == Event::OtherSize || step.event == Event::FirstSize;
        if (firstOfSize) {
            dst.fillPicture(0);
        } else {
            dst.fillNoise(1000 + i);
        }
        ASSERT_TRUE(reference.stabilise(source, result));
        ASSERT_TRUE(kept.stabilise(frameView(const_cast<Frame&>(source)), dst.view()));
        ASSERT_EQ(dst.firstDifference(result), -1);
        EXPECT_TRUE(dst.paddingIntact());
        // The frame left something uncovered: a byte of the noise would have shown there.
        float dX = 0, dY = 0, dA = 0;
        reference.getOffsets(dX, dY, dA);
        uncovered += (dX <= -1.0f || dX >= 1.0f || dY <= -1.0f || dY >= 1.0f) ? 1 : 0;
    }
    EXPECT_GT(uncovered, 10);
}

std::string keptName(const ::testing::TestParamInfo<KeptCase>& info) {
    return fourccName(std::get<0>(info.param)) + "_type" + std::to_string(std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "_planar_warp" : "");
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, KeptPrevious,
                         ::testing::Combine(::testing::ValuesIn(kRawFormats),
                                            ::testing::Values(0, 1, 2), ::testing::Values(false)),
                         keptName);

// With the planar warp the subsampled formats are turned: their border is kept per plane.
INSTANTIATE_TEST_SUITE_P(PlanarWarp, KeptPrevious,
                         ::testing::Combine(::testing::Values(NV12, NV21, YU12, YV12, YUYV, UYVY),
                                            ::testing::Values(2), ::testing::Values(true)),
                         keptName);

// The `Frame` overload with keepPrevious and a new, empty result frame every call shows what
// one reused result frame shows; without the setting such a frame has zeros there.
TEST(KeptPreviousFrames, NewResultFramesShowWhatOneReusedFrameShows) {
    for (const Fourcc fourcc : {YUV24, NV12, YU12, YUYV}) {
        SCOPED_TRACE(fourccName(fourcc));
        JitterquellOpenCv reference;
        JitterquellOpenCv kept;
        JitterquellOpenCv plain;
        JitterquellExtensions extensions;
        extensions.keepPrevious = true;
        kept.setExtensions(extensions);
        const std::vector<cv::Mat> clip = shakyClip(96, 64, 16, 5);
        Frame reused;
        int differing = 0;
        for (size_t i = 0; i < clip.size(); ++i) {
            const Frame source = toRawFormat(clip[i], fourcc);
            Frame fresh;
            Frame freshPlain;
            ASSERT_TRUE(reference.stabilise(source, reused));
            ASSERT_TRUE(kept.stabilise(source, fresh));
            ASSERT_TRUE(plain.stabilise(source, freshPlain));
            ASSERT_EQ(fresh.size, reused.size);
            ASSERT_EQ(std::memcmp(fresh.data, reused.data, reused.size), 0) << "frame " << i;
            differing += std::memcmp(freshPlain.data, reused.data, reused.size) != 0 ? 1 : 0;
        }
        EXPECT_GT(differing, 5);
    }
}

// A fixture moving a GRAY picture of one value per frame by set offsets, through views.
class KeptBand : public ::testing::Test {
protected:
    static constexpr int kW = 120;
    static constexpr int kH = 40;

    void SetUp() override {
        P::cycleParams(s) = P::liveParams(s);
        P::cycleParams(s).type = TYPE_2D;
        P::cycleExtensions(s).keepPrevious = true;
        source.assign(static_cast<size_t>(kW) * kH, 0);
    }

    // Moves a picture of `value` by dx columns into out.
    void frame(uint8_t value, double dx, std::vector<uint8_t>& out) {
        std::fill(source.begin(), source.end(), value);
        P::offsetX(s) = dx;
        P::offsetY(s) = 0.0;
        P::offsetA(s) = 0.0;
        P::transformView(s, frameView(GRAY, kW, kH, source.data()),
                         frameView(GRAY, kW, kH, out.data()));
    }

    // A new destination of 255s.
    std::vector<uint8_t> fresh() { return std::vector<uint8_t>(static_cast<size_t>(kW) * kH, 255); }

    const uint8_t* middleRow(const std::vector<uint8_t>& out) {
        return out.data() + static_cast<size_t>(kH / 2) * kW;
    }

    JitterquellOpenCv s;
    std::vector<uint8_t> source;
};

// Outside the band the kept picture holds an older output: a move that uncovers more than the
// band in one frame shows, beyond the band, the output of the last frame whose band held it.
TEST_F(KeptBand, BeyondTheBandANewDestinationShowsAnOlderOutput) {
    std::vector<uint8_t> out = fresh();
    frame(10, 0.0, out);  // a full copy: kept whole
    out = fresh();
    frame(20, 2.0, out);  // uncovers 2 columns: the band is 18 columns
    out = fresh();
    frame(30, 2.0, out);
    std::vector<uint8_t> last = fresh();
    frame(40, 30.0, last);  // uncovers 30 columns in one step
    EXPECT_EQ(P::transformState(s).kept.band()[0].left, 30u + KeptOutput::kMargin);
    const uint8_t* row = middleRow(last);
    // Columns 0, 1: uncovered since the second frame, they show the first output.
    EXPECT_EQ(row[0], 10);
    EXPECT_EQ(row[1], 10);
    // Columns 2 .. 17: inside the band, the previous output (the third picture).
    EXPECT_EQ(row[2], 30);
    EXPECT_EQ(row[17], 30);
    // Columns 18 .. 29: beyond the band, the first output (the last one kept whole).
    EXPECT_EQ(row[18], 10);
    EXPECT_EQ(row[29], 10);
    EXPECT_EQ(row[30], 40);
}

// The previous call's destination holds the previous output: beyond the band it keeps it,
// within the band it is filled like any other (here with the same bytes).
TEST_F(KeptBand, TheSameDestinationKeepsThePreviousOutputBeyondTheBand) {
    std::vector<uint8_t> out = fresh();
    frame(10, 0.0, out);
    frame(20, 2.0, out);
    frame(30, 2.0, out);
    // The host scribbles into the band's uncovered part only.
    for (int y = 0; y < kH; ++y) {
        std::fill(out.begin() + y * kW, out.begin() + y * kW + 5, uint8_t{99});
    }
    frame(40, 30.0, out);
    const uint8_t* row = middleRow(out);
    EXPECT_EQ(row[0], 10);
    EXPECT_EQ(row[1], 10);
    EXPECT_EQ(row[2], 30);  // filled from the band: the scribble is gone
    EXPECT_EQ(row[17], 30);
    EXPECT_EQ(row[18], 30);  // beyond the band: the previous output, as it was left
    EXPECT_EQ(row[29], 30);
    EXPECT_EQ(row[30], 40);
}

// After a warm-up on a gently shaking clip the kept band and the fill copy a small part of the
// picture per frame, and never the whole of it.
TEST(KeptPreviousBand, CopiesOnlyTheBandPerFrame) {
    for (const Fourcc fourcc : {YUV24, NV12}) {
        SCOPED_TRACE(fourccName(fourcc));
        JitterquellOpenCv s;
        JitterquellExtensions extensions;
        extensions.keepPrevious = true;
        s.setExtensions(extensions);
        ASSERT_TRUE(s.setParam(TYPE, 1.0f));
        const std::vector<cv::Mat> clip = shakyClip(320, 240, 20, 23, 3.0, 0.0);
        uint32_t length = 0;
        ASSERT_TRUE(frameBufferLength(fourcc, 320, 240, length));
        std::vector<uint8_t> bytes(length);
        uint64_t most = 0;
        for (size_t i = 0; i < clip.size(); ++i) {
            const Frame source = toRawFormat(clip[i], fourcc);
            std::vector<uint8_t> fresh(length);
            ASSERT_TRUE(s.stabilise(frameView(const_cast<Frame&>(source)),
                                    frameView(fourcc, 320, 240, fresh.data())));
            if (i >= 2) {
                most = std::max(most, P::transformState(s).kept.copiedBytes());
            }
        }
        EXPECT_GT(most, 0u);
        EXPECT_LT(most, length / 3);
    }
}

// Frames without a transparent border are cleared as without the setting, and nothing is kept:
// the first transparent frame after them keeps its output whole again.
TEST(KeptPreviousOpaque, ClearedFramesAreAsWithoutTheSetting) {
    JitterquellOpenCv reference;
    JitterquellOpenCv kept;
    JitterquellExtensions extensions;
    extensions.keepPrevious = true;
    kept.setExtensions(extensions);
    const std::vector<cv::Mat> clip = shakyClip(96, 64, 14, 31);
    Frame result;
    std::vector<uint8_t> same(96 * 64 * 3 / 2);
    for (size_t i = 0; i < clip.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const bool opaque = i >= 5 && i < 9;
        for (JitterquellOpenCv* s : {&reference, &kept}) {
            ASSERT_TRUE(s->setParam(TRANSPARENT_BORDER, opaque ? 0.0f : 1.0f));
        }
        const Frame source = toRawFormat(clip[i], NV12);
        ASSERT_TRUE(reference.stabilise(source, result));
        // The frame after the cleared ones writes into the destination of the last of them.
        std::vector<uint8_t> fresh(same.size(), 0x55);
        std::vector<uint8_t>& out = (i >= 8 && i <= 9) || i == 0 ? same : fresh;
        ASSERT_TRUE(kept.stabilise(frameView(const_cast<Frame&>(source)),
                                   frameView(NV12, 96, 64, out.data())));
        ASSERT_EQ(std::memcmp(out.data(), result.data, out.size()), 0);
    }
}

}  // namespace
