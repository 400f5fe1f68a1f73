// Golden trace: a deterministic shaky clip through `stabilise` for every type, three pixel
// formats and two scale factors. Each frame's published offsets and a hash of each output
// frame are compared with the committed trace in tests/data/golden_trace.txt.
//
// An optimisation must reproduce the trace exactly. When a deliberate change of behaviour
// moves it, the test prints the new lines of every case that changed and writes the whole
// new trace next to the test binary, ready to replace the committed file. The trace records
// the OpenCV version it was made with: the tracker and the warps are OpenCV's, so another
// version may move the trace without any change here, and a failure then says so.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "JitterquellOpenCv.h"

using namespace qv::quell;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 40;
constexpr int kMargin = 48;   // scene pixels beyond the frame on every side
constexpr int kResetAt = 27;  // the stabiliser is reset before this frame
constexpr int kJumpAt = 33;   // the camera jumps before this frame (a large, sudden motion)

uint64_t fnv1a64(const uint8_t* data, size_t length) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

uint32_t floatBits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Seeded noise, blurred, in each of the three channels Y, U, V: a textured scene that the
// trackers and the correlation can follow.
cv::Mat scene() {
    cv::RNG rng(0x5eed);
    cv::Mat yuv(kHeight + 2 * kMargin, kWidth + 2 * kMargin, CV_8UC3);
    rng.fill(yuv, cv::RNG::UNIFORM, cv::Scalar(0, 64, 64), cv::Scalar(256, 192, 192));
    cv::GaussianBlur(yuv, yuv, cv::Size(0, 0), 2.0);
    cv::normalize(yuv.reshape(1), yuv.reshape(1), 0, 255, cv::NORM_MINMAX);
    return yuv;
}

// The clip: frame i is the scene seen through a camera that drifts, shakes and turns a
// little, sampled bilinearly. Y, U, V per pixel, 8 bits each.
std::vector<cv::Mat> clip() {
    const cv::Mat world = scene();
    cv::RNG rng(20240611);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < kFrames; ++i) {
        double x = kMargin + 0.4 * i + rng.uniform(-4.0, 4.0);
        double y = kMargin - 0.25 * i + rng.uniform(-3.0, 3.0);
        const double angle = 0.02 * std::sin(0.5 * i) + rng.uniform(-0.006, 0.006);
        if (i >= kJumpAt) {
            x -= 17.0;
            y += 11.0;
        }
        // Destination (u, v) samples the scene at R(angle) * (u - cx, v - cy) + centre + (x, y).
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        const double cx = kWidth / 2.0;
        const double cy = kHeight / 2.0;
        const cv::Mat m = (cv::Mat_<double>(2, 3) << c, -s, x + cx - c * cx + s * cy, s, c,
                           y + cy - s * cx - c * cy);
        cv::Mat frame;
        cv::warpAffine(world, frame, m, cv::Size(kWidth, kHeight),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
        frames.push_back(frame);
    }
    return frames;
}

// One frame of the clip in a raw format, allocated at its exact size.
Frame toFormat(const cv::Mat& yuv, Fourcc fourcc) {
    Frame f(kWidth, kHeight, fourcc);
    switch (fourcc) {
        case YUV24:
            for (int r = 0; r < kHeight; ++r) {
                std::memcpy(f.data + static_cast<size_t>(r) * kWidth * 3, yuv.ptr(r), kWidth * 3);
            }
            break;
        case GRAY:
        case NV12:
            for (int r = 0; r < kHeight; ++r) {
                const uint8_t* in = yuv.ptr(r);
                uint8_t* out = f.data + static_cast<size_t>(r) * kWidth;
                for (int c = 0; c < kWidth; ++c) {
                    out[c] = in[3 * c];
                }
            }
            if (fourcc == NV12) {
                uint8_t* chroma = f.data + static_cast<size_t>(kWidth) * kHeight;
                for (int r = 0; r < kHeight / 2; ++r) {
                    const uint8_t* in = yuv.ptr(2 * r);
                    for (int c = 0; c < kWidth / 2; ++c) {
                        chroma[r * kWidth + 2 * c] = in[6 * c + 1];
                        chroma[r * kWidth + 2 * c + 1] = in[6 * c + 2];
                    }
                }
            }
            break;
        default:
            ADD_FAILURE() << "no conversion to this format";
    }
    return f;
}

struct TraceCase {
    int type;
    Fourcc fourcc;
    const char* format;
    int scale;
};

std::string caseName(const TraceCase& c) {
    return "type" + std::to_string(c.type) + "_" + c.format + "_scale" + std::to_string(c.scale);
}

// The case's lines: name, frame, getParam 13, 14, 15, getOffsets dX, dY, dA (float bits),
// FNV-1a 64 of the output frame.
std::vector<std::string> runCase(const TraceCase& c, const std::vector<cv::Mat>& frames) {
    JitterquellOpenCv s;
    EXPECT_TRUE(s.setParam(TYPE, static_cast<float>(c.type)));
    EXPECT_TRUE(s.setParam(SCALE_FACTOR, static_cast<float>(c.scale)));
    std::vector<std::string> lines;
    Frame dst;
    for (int i = 0; i < kFrames; ++i) {
        if (i == kResetAt) {
            EXPECT_TRUE(s.executeCommand(RESET));
        }
        const Frame src = toFormat(frames[static_cast<size_t>(i)], c.fourcc);
        EXPECT_TRUE(s.stabilise(src, dst));
        float dX = 0.0f;
        float dY = 0.0f;
        float dA = 0.0f;
        s.getOffsets(dX, dY, dA);
        char line[160];
        std::snprintf(line, sizeof line, "%s %02d %08x %08x %08x %08x %08x %08x %016llx",
                      caseName(c).c_str(), i, floatBits(s.getParam(INSTANT_X_OFFSET)),
                      floatBits(s.getParam(INSTANT_Y_OFFSET)),
                      floatBits(s.getParam(INSTANT_A_OFFSET)), floatBits(dX), floatBits(dY),
                      floatBits(dA), static_cast<unsigned long long>(fnv1a64(dst.data, dst.size)));
        lines.push_back(line);
    }
    return lines;
}

std::vector<TraceCase> allCases() {
    std::vector<TraceCase> cases;
    for (int type = 0; type <= 2; ++type) {
        for (const auto& format : {std::make_pair(YUV24, "YUV24"), std::make_pair(NV12, "NV12"),
                                   std::make_pair(GRAY, "GRAY")}) {
            for (int scale : {1, 2}) {
                cases.push_back({type, format.first, format.second, scale});
            }
        }
    }
    return cases;
}

// The line that records the OpenCV version a trace was made with.
const std::string kVersionPrefix = "# opencv ";

// The committed trace: lines by case name, and the OpenCV version it records.
struct CommittedTrace {
    std::map<std::string, std::vector<std::string>> cases;
    std::string opencvVersion;
};

CommittedTrace committedTrace() {
    CommittedTrace trace;
    std::ifstream in(std::string(JQ_SOURCE_DIR) + "/tests/data/golden_trace.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, kVersionPrefix.size(), kVersionPrefix) == 0) {
            trace.opencvVersion = line.substr(kVersionPrefix.size());
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        trace.cases[line.substr(0, line.find(' '))].push_back(line);
    }
    return trace;
}

// What a failure adds when the trace was made with another OpenCV.
std::string versionHint(const std::string& committedVersion) {
    if (committedVersion == CV_VERSION) {
        return "";
    }
    return "\nThe committed trace was made with OpenCV " +
           (committedVersion.empty() ? std::string("(no version recorded)") : committedVersion) +
           "; this build uses OpenCV " CV_VERSION
           ". A different OpenCV can move the trace on its own: check the change against "
           "that version before replacing the trace.";
}

TEST(GoldenTrace, EveryTypeFormatAndScaleReproducesTheCommittedTrace) {
    const std::vector<cv::Mat> frames = clip();
    const CommittedTrace committed = committedTrace();
    std::ostringstream whole;
    whole << "# Golden trace of tests/golden_trace_test.cpp: case frame getParam(13) (14) (15)"
             " getOffsets dX dY dA (float bits) FNV-1a-64(output frame)\n"
          << kVersionPrefix << CV_VERSION << '\n';
    int changedCases = 0;
    for (const TraceCase& c : allCases()) {
        const std::vector<std::string> lines = runCase(c, frames);
        for (const std::string& l : lines) {
            whole << l << '\n';
        }
        const auto found = committed.cases.find(caseName(c));
        const bool same = found != committed.cases.end() && found->second == lines;
        if (!same) {
            ++changedCases;
            std::ostringstream fresh;
            for (const std::string& l : lines) {
                fresh << l << '\n';
            }
            ADD_FAILURE() << caseName(c) << " differs from the committed trace; new lines:\n"
                          << fresh.str() << versionHint(committed.opencvVersion);
        }
    }
    if (changedCases > 0) {
        const std::string path = std::string(JQ_BINARY_DIR) + "/golden_trace.new.txt";
        std::ofstream(path) << whole.str();
        std::printf("%d case(s) changed; the whole new trace is in %s\n", changedCases,
                    path.c_str());
    }
}

// The committed trace says which OpenCV made it, so that a failure after an upgrade can say
// so; the hint names both versions.
TEST(GoldenTrace, RecordsTheOpenCvVersionItWasMadeWith) {
    const CommittedTrace committed = committedTrace();
    EXPECT_FALSE(committed.opencvVersion.empty());
    EXPECT_EQ(versionHint(CV_VERSION), "");
    const std::string hint = versionHint("3.0.0");
    EXPECT_NE(hint.find("made with OpenCV 3.0.0"), std::string::npos) << hint;
    EXPECT_NE(hint.find("this build uses OpenCV " CV_VERSION), std::string::npos) << hint;
}

// The trace must be able to tell: the clip moves, and the cases do not all agree.
TEST(GoldenTrace, ClipIsShakyAndTheCasesDiffer) {
    const std::vector<cv::Mat> frames = clip();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    EXPECT_GT(cv::norm(frames[0], frames[1], cv::NORM_L1), 0.0);
    const std::vector<std::string> a = runCase({1, YUV24, "YUV24", 1}, frames);
    const std::vector<std::string> b = runCase({2, YUV24, "YUV24", 1}, frames);
    int moved = 0;
    for (const std::string& l : a) {
        // getOffsets dX of a shaky clip is not 0 on most frames.
        std::istringstream fields(l);
        std::string name, index, p13, p14, p15, dX;
        fields >> name >> index >> p13 >> p14 >> p15 >> dX;
        moved += dX != "00000000" ? 1 : 0;
    }
    EXPECT_GT(moved, kFrames / 2);
    EXPECT_NE(a, b);
}

}  // namespace
