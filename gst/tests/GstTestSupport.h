#pragma once

// Helpers that the element's tests and its benchmark share: GStreamer set up to find the
// plugin in the build tree, pictures of every format in the library's tight layout, and
// GStreamer buffers filled from them and read back through GStreamer's own plane layout.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "FrameFormat.h"

namespace qv {
namespace gsttest {

/// GStreamer's name and the library's format of each format the element negotiates.
struct FormatCase {
    const char* gstName;
    quell::Fourcc fourcc;
};

inline const std::vector<FormatCase>& formatCases() {
    static const std::vector<FormatCase> cases = {
        {"NV12", quell::NV12},  {"NV21", quell::NV21}, {"I420", quell::YU12},
        {"YV12", quell::YV12},  {"YUY2", quell::YUYV}, {"UYVY", quell::UYVY},
        {"GRAY8", quell::GRAY}, {"RGB", quell::RGB24}, {"BGR", quell::BGR24},
        {"v308", quell::YUV24},
    };
    return cases;
}

/// Points GStreamer at the plugin in the build tree with a registry of the test's own, and
/// scans in-process so that a sanitizer build can load the plugin. `systemDir` replaces the
/// system plugin folders ("" for none). Keeps what the caller's environment already says.
inline void initGstreamer(const char* pluginDir, const char* registry, const char* systemDir) {
    setenv("GST_PLUGIN_PATH", pluginDir, 0);
    setenv("GST_REGISTRY", registry, 0);
    setenv("GST_REGISTRY_FORK", "no", 0);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", systemDir, 0);
    gst_init(nullptr, nullptr);
}

/// Makes every GLib critical abort the program, as G_DEBUG=fatal-criticals does: a failed
/// GStreamer assertion in the element is a fault, and the test that triggers it fails, however
/// the program is started.
inline void makeCriticalsFatal() {
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
}

/// A smooth seeded random gray scene, larger than any test picture.
inline cv::Mat scene(int size, uint64_t seed) {
    cv::Mat noise(size, size, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
    cv::normalize(noise, noise, 16, 235, cv::NORM_MINMAX);
    return noise;
}

/// A tight picture of the format: the luma bytes are the scene seen from (x0, y0), every
/// other byte encodes its own position, so a misplaced row or plane shows.
inline std::vector<uint8_t> tightPicture(quell::Fourcc fourcc, int w, int h, const cv::Mat& view,
                                         int x0, int y0) {
    const quell::FormatInfo* info = quell::formatInfo(fourcc);
    const quell::FrameLayout layout = quell::frameLayout(fourcc, w, h);
    uint32_t length = 0;
    quell::frameBufferLength(fourcc, w, h, length);
    std::vector<uint8_t> bytes(length, 0);
    for (int p = 0; p < layout.planeCount; ++p) {
        const quell::PlaneLayout& pl = layout.planes[p];
        for (uint32_t y = 0; y < pl.rows; ++y) {
            uint8_t* row = bytes.data() + pl.offset + uint64_t{y} * pl.rowBytes;
            const uint8_t* luma = view.ptr<uint8_t>(y0 + static_cast<int>(y)) + x0;
            for (uint32_t b = 0; b < pl.rowBytes; ++b) {
                row[b] = static_cast<uint8_t>((b * 7 + y * 13 + p * 101) & 0xFF);
                if (p != 0) {
                    continue;
                }
                if (info->lumaOffset < 0) {
                    row[b] = luma[b / info->bytesPerPixel];  // RGB, BGR: a gray picture
                } else if (static_cast<int>(b) >= info->lumaOffset &&
                           (static_cast<int>(b) - info->lumaOffset) % info->lumaStep == 0) {
                    row[b] = luma[(static_cast<int>(b) - info->lumaOffset) / info->lumaStep];
                }
            }
        }
    }
    return bytes;
}

/// Copies a tight picture into the planes of a mapped GStreamer frame, row by row.
inline void writeFrame(quell::Fourcc fourcc, const uint8_t* tight, GstVideoFrame* frame) {
    const quell::FrameLayout layout =
        quell::frameLayout(fourcc, GST_VIDEO_FRAME_WIDTH(frame), GST_VIDEO_FRAME_HEIGHT(frame));
    for (int p = 0; p < layout.planeCount; ++p) {
        const quell::PlaneLayout& pl = layout.planes[p];
        auto* plane = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, p));
        for (uint32_t y = 0; y < pl.rows; ++y) {
            std::memcpy(plane + y * GST_VIDEO_FRAME_PLANE_STRIDE(frame, p),
                        tight + pl.offset + uint64_t{y} * pl.rowBytes, pl.rowBytes);
        }
    }
}

/// Reads a mapped GStreamer frame back into the library's tight layout.
inline std::vector<uint8_t> readFrame(quell::Fourcc fourcc, GstVideoFrame* frame) {
    const quell::FrameLayout layout =
        quell::frameLayout(fourcc, GST_VIDEO_FRAME_WIDTH(frame), GST_VIDEO_FRAME_HEIGHT(frame));
    uint32_t length = 0;
    quell::frameBufferLength(fourcc, GST_VIDEO_FRAME_WIDTH(frame), GST_VIDEO_FRAME_HEIGHT(frame),
                             length);
    std::vector<uint8_t> tight(length);
    for (int p = 0; p < layout.planeCount; ++p) {
        const quell::PlaneLayout& pl = layout.planes[p];
        const auto* plane = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, p));
        for (uint32_t y = 0; y < pl.rows; ++y) {
            std::memcpy(tight.data() + pl.offset + uint64_t{y} * pl.rowBytes,
                        plane + y * GST_VIDEO_FRAME_PLANE_STRIDE(frame, p), pl.rowBytes);
        }
    }
    return tight;
}

/// A buffer in GStreamer's default layout for info, holding the tight picture.
inline GstBuffer* bufferOf(const GstVideoInfo& info, quell::Fourcc fourcc,
                           const std::vector<uint8_t>& tight) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame frame;
    gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
    writeFrame(fourcc, tight.data(), &frame);
    gst_video_frame_unmap(&frame);
    return buffer;
}

/// The picture of a buffer in GStreamer's layout for info, in the library's tight layout;
/// empty when the buffer cannot be mapped.
inline std::vector<uint8_t> tightOf(const GstVideoInfo& info, quell::Fourcc fourcc,
                                    GstBuffer* buffer) {
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        return {};
    }
    std::vector<uint8_t> tight = readFrame(fourcc, &frame);
    gst_video_frame_unmap(&frame);
    return tight;
}

}  // namespace gsttest
}  // namespace qv
