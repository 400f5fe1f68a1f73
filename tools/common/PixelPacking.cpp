/*
 * Converts pictures between OpenCV's BGR layout and the raw frame formats of the library's table,
 * and answers questions about those formats by name, by code and by size. The free functions look
 * formats up in the table and leave compressed ones out. The packer's methods wrap the frame's
 * buffer in cv::Mat headers, so OpenCV writes to it or reads from it in place. Packing derives a
 * full-resolution YUV picture, shrinks it to the chroma size and interleaves the parts; unpacking
 * runs the same steps backwards. Both directions share the work images, whose contents have no
 * meaning between calls.
 */
#include "PixelPacking.h"

#include <opencv2/imgproc.hpp>

#include <vector>

#include "CommandLine.h"
#include "FrameFormat.h"

namespace qv {
namespace tools {

using quell::Fourcc;
using quell::Frame;

namespace {

// The raw formats the tools handle: every raw format of the library's table.
std::vector<const quell::FormatInfo*> rawFormats() {
    // The returned pointers refer to entries of the library's table, not to copies, and keep the
    // table's order, which is also the order in which formatNames lists them.
    int count = 0;
    const quell::FormatInfo* formats = quell::formatInfos(count);
    std::vector<const quell::FormatInfo*> raw;
    for (int i = 0; i < count; ++i) {
        if (!formats[i].compressed) {
            raw.push_back(&formats[i]);
        }
    }
    return raw;
}

// Null stands for two cases, a code that the table lacks and a compressed format, so callers need
// a single test to refuse both.
const quell::FormatInfo* findFormat(Fourcc fourcc) {
    const quell::FormatInfo* info = quell::formatInfo(fourcc);
    return info != nullptr && !info->compressed ? info : nullptr;
}

// Headers over the planes of a frame's buffer (no copy).
cv::Mat picture(const Frame& f, int type, int cols) {
    // No row step is passed, so OpenCV takes the rows as tightly packed: cols times the element
    // size must equal the bytes of one row. YUYV therefore fits either as w columns of CV_8UC2 or
    // as w / 2 columns of CV_8UC4.
    return cv::Mat(static_cast<int>(f.height), cols, type, f.data);
}
cv::Mat lumaPlane(const Frame& f) {
    return cv::Mat(static_cast<int>(f.height), static_cast<int>(f.width), CV_8UC1, f.data);
}
// Plane 1 + index of the library's layout: the interleaved chroma of NV12 and NV21 (type
// CV_8UC2), or one chroma plane of YU12 and YV12.
cv::Mat chromaPlane(const Frame& f, int index, int type) {
    // Index 0 is the first plane after the luma. The column count comes from the row's bytes
    // divided by the channels: a 640-byte interleaved row seen as CV_8UC2 has 320 columns, one per
    // U and V pair.
    const quell::PlaneLayout plane =
        quell::frameLayout(f.fourcc, f.width, f.height).planes[1 + index];
    const int channels = CV_MAT_CN(type);
    return cv::Mat(static_cast<int>(plane.rows), static_cast<int>(plane.rowBytes) / channels, type,
                   f.data + plane.offset);
}

}  // namespace

bool parseFormat(const std::string& text, Fourcc& fourcc) {
    std::string upper = text;
    for (char& c : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold for non-ASCII text.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // On a failed match fourcc keeps the value the caller gave it.
    for (const quell::FormatInfo* f : rawFormats()) {
        if (upper == f->name) {
            fourcc = f->fourcc;
            return true;
        }
    }
    return false;
}

const char* formatName(Fourcc fourcc) {
    const quell::FormatInfo* f = findFormat(fourcc);
    return f != nullptr ? f->name : "unknown";
}

std::string formatNames() {
    std::string names;
    for (const quell::FormatInfo* f : rawFormats()) {
        names += names.empty() ? "" : ", ";
        names += f->name;
    }
    return names;
}

std::string formatSizeProblem(Fourcc fourcc, int width, int height) {
    const quell::FormatInfo* f = findFormat(fourcc);
    if (f == nullptr) {
        return "unknown format";
    }
    // Chroma shared by pixel pairs along a row, or by row pairs.
    const bool evenWidth = f->chromaShiftX > 0;
    // The two directions are tested apart: a format that shares chroma only along a row accepts
    // 640x481 but refuses 641x480, while one that also shares it between rows refuses both.
    const bool evenHeight = f->chromaShiftY > 0;
    if ((evenWidth && width % 2 != 0) || (evenHeight && height % 2 != 0)) {
        return std::string("format ") + f->name + " needs an even " +
               (evenHeight ? "width and height" : "width") + ", the video is " +
               std::to_string(width) + "x" + std::to_string(height);
    }
    return {};
}

void FramePacker::pack(const cv::Mat& bgr, Frame& frame) {
    const int w = static_cast<int>(frame.width);
    const int h = static_cast<int>(frame.height);
    // The 24-bit formats need no work image. The destination is a header of the right size and
    // type, so OpenCV keeps its memory and the result lands in the frame. A bgr picture of another
    // size would make OpenCV allocate a new destination and leave the frame's buffer unwritten.
    switch (frame.fourcc) {
        case quell::BGR24:
            bgr.copyTo(picture(frame, CV_8UC3, w));
            return;
        case quell::RGB24: {
            cv::Mat dst = picture(frame, CV_8UC3, w);
            cv::cvtColor(bgr, dst, cv::COLOR_BGR2RGB);
            return;
        }
        case quell::YUV24: {
            cv::Mat dst = picture(frame, CV_8UC3, w);
            cv::cvtColor(bgr, dst, cv::COLOR_BGR2YUV);
            return;
        }
        default:
            break;
    }
    cv::cvtColor(bgr, yuv_, cv::COLOR_BGR2YUV);
    switch (frame.fourcc) {
        case quell::GRAY: {
            cv::Mat y = lumaPlane(frame);
            cv::extractChannel(yuv_, y, 0);
            return;
        }
        case quell::NV12:
        case quell::NV21: {
            cv::Mat y = lumaPlane(frame);
            cv::extractChannel(yuv_, y, 0);
            // Area interpolation at exactly half size averages each 2x2 block, so U values 100,
            // 102, 104 and 106 become 103. The luma channel is shrunk too, but is not used.
            cv::resize(yuv_, reduced_, cv::Size(w / 2, h / 2), 0, 0, cv::INTER_AREA);
            cv::Mat uv = chromaPlane(frame, 0, CV_8UC2);
            // Each pair is a source channel and a destination byte. In yuv_ order Y, U, V are
            // channels 0, 1, 2, so {1, 0, 2, 1} stores U then V, and {2, 0, 1, 1} stores V then U.
            const int nv12[] = {1, 0, 2, 1};
            const int nv21[] = {2, 0, 1, 1};
            cv::mixChannels(&reduced_, 1, &uv, 1, frame.fourcc == quell::NV12 ? nv12 : nv21, 2);
            return;
        }
        case quell::YU12:
        case quell::YV12: {
            cv::Mat y = lumaPlane(frame);
            cv::extractChannel(yuv_, y, 0);
            cv::resize(yuv_, reduced_, cv::Size(w / 2, h / 2), 0, 0, cv::INTER_AREA);
            cv::Mat first = chromaPlane(frame, 0, CV_8UC1);
            cv::Mat second = chromaPlane(frame, 1, CV_8UC1);
            // The two formats differ only in which chroma plane comes first: U for YU12, V for
            // YV12.
            const bool uFirst = frame.fourcc == quell::YU12;
            cv::extractChannel(reduced_, first, uFirst ? 1 : 2);
            cv::extractChannel(reduced_, second, uFirst ? 2 : 1);
            return;
        }
        case quell::YUYV:
        case quell::UYVY: {
            // Only the width is halved, since 4:2:2 keeps a chroma row for every picture row.
            cv::resize(yuv_, reduced_, cv::Size(w / 2, h), 0, 0, cv::INTER_AREA);
            // A pixel pair of the full picture is one 6-channel element (Y0 U0 V0 Y1 U1 V1);
            // mixChannels numbers the channels of its inputs one after the other, so the
            // reduced picture's U and V are channels 7 and 8.
            const cv::Mat sources[] = {yuv_.reshape(6, h), reduced_};
            cv::Mat packed = picture(frame, CV_8UC4, w / 2);
            // Read as pairs, the first table writes Y0, U, Y1, V to bytes 0 to 3, and the second
            // writes U, Y0, V, Y1. Channels 0 and 3 are the two luma samples of the pair.
            const int yuyv[] = {0, 0, 7, 1, 3, 2, 8, 3};
            const int uyvy[] = {7, 0, 0, 1, 8, 2, 3, 3};
            cv::mixChannels(sources, 2, &packed, 1, frame.fourcc == quell::YUYV ? yuyv : uyvy, 4);
            return;
        }
        default:
            throw ToolError(EXIT_USAGE, "format cannot be packed");
    }
}

void FramePacker::unpack(const Frame& frame, cv::Mat& bgr) {
    const int w = static_cast<int>(frame.width);
    const int h = static_cast<int>(frame.height);
    bgr.create(h, w, CV_8UC3);
    switch (frame.fourcc) {
        case quell::BGR24:
            picture(frame, CV_8UC3, w).copyTo(bgr);
            return;
        case quell::RGB24:
            cv::cvtColor(picture(frame, CV_8UC3, w), bgr, cv::COLOR_RGB2BGR);
            return;
        case quell::YUV24:
            cv::cvtColor(picture(frame, CV_8UC3, w), bgr, cv::COLOR_YUV2BGR);
            return;
        case quell::GRAY:
            cv::cvtColor(lumaPlane(frame), bgr, cv::COLOR_GRAY2BGR);
            return;
        default:
            break;
    }
    // This image is filled in two steps, chroma from enlarged_ and luma from the frame. Its old
    // contents need no clearing because the two steps together cover all three channels.
    yuv_.create(h, w, CV_8UC3);
    switch (frame.fourcc) {
        case quell::NV12:
        case quell::NV21: {
            // Only channels 1 and 2 are filled here. Channel 0 may hold stale bytes, which is
            // harmless because resizing treats channels separately and the later copy skips
            // channel 0.
            reduced_.create(h / 2, w / 2, CV_8UC3);
            const cv::Mat uv = chromaPlane(frame, 0, CV_8UC2);
            const int nv12[] = {0, 1, 1, 2};
            const int nv21[] = {0, 2, 1, 1};
            cv::mixChannels(&uv, 1, &reduced_, 1, frame.fourcc == quell::NV12 ? nv12 : nv21, 2);
            break;
        }
        case quell::YU12:
        case quell::YV12: {
            reduced_.create(h / 2, w / 2, CV_8UC3);
            const bool uFirst = frame.fourcc == quell::YU12;
            const cv::Mat planes[] = {chromaPlane(frame, 0, CV_8UC1),
                                      chromaPlane(frame, 1, CV_8UC1)};
            // The two planes count as input channels 0 and 1, so {0, 2, 1, 1} sends YV12's first
            // plane to V and its second to U.
            const int yu12[] = {0, 1, 1, 2};
            const int yv12[] = {0, 2, 1, 1};
            cv::mixChannels(planes, 2, &reduced_, 1, uFirst ? yu12 : yv12, 2);
            break;
        }
        case quell::YUYV:
        case quell::UYVY: {
            reduced_.create(h, w / 2, CV_8UC3);
            const cv::Mat packed = picture(frame, CV_8UC4, w / 2);
            // In a four-byte group the chroma sits at bytes 1 and 3 for YUYV and at bytes 0 and 2
            // for UYVY.
            const int yuyv[] = {1, 1, 3, 2};
            const int uyvy[] = {0, 1, 2, 2};
            cv::mixChannels(&packed, 1, &reduced_, 1, frame.fourcc == quell::YUYV ? yuyv : uyvy, 2);
            break;
        }
        default:
            throw ToolError(EXIT_FAILED, "format cannot be unpacked");
    }
    cv::resize(reduced_, enlarged_, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    const int chroma[] = {1, 1, 2, 2};
    cv::mixChannels(&enlarged_, 1, &yuv_, 1, chroma, 2);
    if (frame.fourcc == quell::YUYV || frame.fourcc == quell::UYVY) {
        const cv::Mat packed = picture(frame, CV_8UC4, w / 2);
        // The reshaped header shares yuv_'s memory, so writing the two luma samples to channels 0
        // and 3 of each pair sets the Y of two neighbouring pixels in yuv_ and leaves their chroma
        // alone.
        cv::Mat pairs = yuv_.reshape(6, h);
        const int yuyv[] = {0, 0, 2, 3};
        const int uyvy[] = {1, 0, 3, 3};
        cv::mixChannels(&packed, 1, &pairs, 1, frame.fourcc == quell::YUYV ? yuyv : uyvy, 2);
    } else {
        const cv::Mat y = lumaPlane(frame);
        const int first[] = {0, 0};
        cv::mixChannels(&y, 1, &yuv_, 1, first, 1);
    }
    cv::cvtColor(yuv_, bgr, cv::COLOR_YUV2BGR);
}

void FramePacker::luma(const Frame& frame, cv::Mat& gray) {
    const int w = static_cast<int>(frame.width);
    const int h = static_cast<int>(frame.height);
    gray.create(h, w, CV_8UC1);
    switch (frame.fourcc) {
        case quell::YUV24:
            cv::extractChannel(picture(frame, CV_8UC3, w), gray, 0);
            return;
        case quell::RGB24:
            cv::cvtColor(picture(frame, CV_8UC3, w), gray, cv::COLOR_RGB2GRAY);
            return;
        case quell::BGR24:
            cv::cvtColor(picture(frame, CV_8UC3, w), gray, cv::COLOR_BGR2GRAY);
            return;
        // Seen as two-byte pixels, each element holds one luma byte and one chroma byte: luma
        // comes first in YUYV and second in UYVY. No chroma has to be rebuilt to get it.
        case quell::YUYV:
            cv::extractChannel(picture(frame, CV_8UC2, w), gray, 0);
            return;
        case quell::UYVY:
            cv::extractChannel(picture(frame, CV_8UC2, w), gray, 1);
            return;
        default:
            // GRAY and the planar formats start with a full-size luma plane, so a plain copy is
            // enough.
            lumaPlane(frame).copyTo(gray);
            return;
    }
}

}  // namespace tools
}  // namespace qv
