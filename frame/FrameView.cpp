// Frame views: tight views of frames and buffers, the check of a view, and the plane walks the
// stages share.
#include "FrameView.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "FrameFormat.h"
#include "FramePlanes.h"

namespace qv {
namespace quell {

namespace {

// The largest stride a view may have: OpenCV addresses image rows with int offsets.
constexpr size_t kLargestStride = static_cast<size_t>(std::numeric_limits<int32_t>::max());
// The widest or highest picture the cycle can address.
constexpr uint32_t kLargestSide = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// Messages are indexed by plane number and have static storage, so frameViewProblem can hand one
// out without allocating and its caller never frees it.
const char* const kNullPlane[3] = {"plane 0 is null", "plane 1 is null", "plane 2 is null"};
const char* const kShortStride[3] = {"plane 0's stride is shorter than its row",
                                     "plane 1's stride is shorter than its row",
                                     "plane 2's stride is shorter than its row"};
const char* const kLargeStride[3] = {"plane 0's stride is beyond 2 GiB",
                                     "plane 1's stride is beyond 2 GiB",
                                     "plane 2's stride is beyond 2 GiB"};
const char* const kBeyondMemory[3] = {"plane 0 runs past the end of memory",
                                      "plane 1 runs past the end of memory",
                                      "plane 2 runs past the end of memory"};

// Bytes from a plane's first byte to one past its last, or false when that does not fit.
bool planeExtent(const PlaneView& plane, size_t& extent) {
    // Needs at least one row, since rows - 1 wraps for zero. The last row counts only its own
    // bytes, not its padding: 3 rows of 60 bytes at stride 100 span 2 * 100 + 60 = 260. Dividing
    // the limit first keeps the product itself from overflowing.
    const size_t maxSize = std::numeric_limits<size_t>::max();
    const size_t rowsBefore = plane.rows - 1;
    if (rowsBefore != 0 && plane.stride > (maxSize - plane.rowBytes) / rowsBefore) {
        return false;
    }
    extent = rowsBefore * plane.stride + plane.rowBytes;
    return true;
}

}  // namespace

// Strides are set even for a null buffer, whose planes stay null instead of becoming small bogus
// addresses from the added offsets. Formats without planes leave the view's planes and strides at
// their defaults.
FrameView frameView(Fourcc fourcc, uint32_t width, uint32_t height, uint8_t* buffer) {
    FrameView view;
    view.width = width;
    view.height = height;
    view.fourcc = fourcc;
    const FrameLayout layout = frameLayout(fourcc, width, height);
    for (int i = 0; i < layout.planeCount; ++i) {
        view.planes[i] = buffer == nullptr ? nullptr : buffer + layout.planes[i].offset;
        view.strides[i] = layout.planes[i].rowBytes;
    }
    return view;
}

FrameView frameView(Frame& frame) {
    return tightView(frame);
}

FrameView tightView(const Frame& frame) {
    // A buffer the frame allocated has the picture's full length; a foreign one is vouched for
    // by its valid length only.
    uint32_t length = 0;
    // The order matters: length is filled in by the middle test before the last one reads it. A
    // borrowed 4x4 NV12 buffer needs 16 + 8 = 24 valid bytes, so with 23 the view gets null
    // planes.
    const bool fits = frame.data != nullptr &&
                      frameBufferLength(frame.fourcc, frame.width, frame.height, length) &&
                      (frame.ownsData || frame.size >= length);
    // The view's pointers are writable even though the frame is const, so a caller holding a const
    // frame must only read through them.
    return frameView(frame.fourcc, frame.width, frame.height,
                     fits ? const_cast<uint8_t*>(frame.data) : nullptr);
}

// Returns the first problem found, or null when there is none. Format and geometry come before the
// planes because the layout is meaningful only once they hold.
const char* frameViewProblem(const FrameView& view) {
    const FormatInfo* info = formatInfo(view.fourcc);
    if (info == nullptr) {
        return "unknown pixel format";
    }
    if (info->compressed) {
        return "a compressed format has no planes";
    }
    if (view.width == 0 || view.height == 0) {
        return "zero width or height";
    }
    // Every image of the cycle is addressed with int rows and columns.
    if (view.width > kLargestSide || view.height > kLargestSide) {
        return "a side beyond 2147483647 pixels";
    }
    // Only the result matters here, not the length. It also keeps the row bytes from wrapping in
    // frameLayout's 32-bit product: RGB24 at width 1431655766 would give 4294967298, which wraps
    // to 2.
    uint32_t length = 0;
    if (!frameBufferLength(view.fourcc, view.width, view.height, length)) {
        return "picture too large: its tight length does not fit in 32 bits";
    }
    const FrameLayout layout = frameLayout(view.fourcc, view.width, view.height);
    for (int i = 0; i < layout.planeCount; ++i) {
        const PlaneLayout& table = layout.planes[i];
        // Such a plane may be null, and skipping it also keeps zero rows away from planeExtent.
        if (table.rows == 0 || table.rowBytes == 0) {
            continue;  // a plane without bytes (chroma of a one-row or one-column picture)
        }
        if (view.planes[i] == nullptr) {
            return kNullPlane[i];
        }
        if (view.strides[i] < table.rowBytes) {
            return kShortStride[i];
        }
        if (view.strides[i] > kLargestStride) {
            return kLargeStride[i];
        }
        PlaneView plane;
        plane.stride = view.strides[i];
        plane.rows = table.rows;
        plane.rowBytes = table.rowBytes;
        size_t extent = 0;
        const uintptr_t first = reinterpret_cast<uintptr_t>(view.planes[i]);
        // Compared by subtraction because first + extent could wrap. viewsOverlap forms that sum
        // directly, so it counts on views that have passed this check.
        if (!planeExtent(plane, extent) || extent > std::numeric_limits<uintptr_t>::max() - first) {
            return kBeyondMemory[i];
        }
    }
    return nullptr;
}

// Entries of planes beyond the returned count are left as the caller had them.
int viewPlanes(const FrameView& view, PlaneView planes[3]) {
    const FrameLayout layout = frameLayout(view.fourcc, view.width, view.height);
    for (int i = 0; i < layout.planeCount; ++i) {
        planes[i].data = view.planes[i];
        planes[i].rows = layout.planes[i].rows;
        planes[i].rowBytes = layout.planes[i].rowBytes;
        // Taking the row bytes as stride also makes a one-row plane look tight, so copyView and
        // fillView handle it in a single call.
        planes[i].stride = planes[i].rows > 1 ? view.strides[i] : planes[i].rowBytes;
    }
    return layout.planeCount;
}

// Each plane is taken as one span from its first byte to its last, with the padding between rows
// included.
bool viewsOverlap(const FrameView& a, const FrameView& b) {
    PlaneView pa[3];
    PlaneView pb[3];
    const int na = viewPlanes(a, pa);
    const int nb = viewPlanes(b, pb);
    for (int i = 0; i < na; ++i) {
        size_t extentA = 0;
        if (!pa[i].holdsBytes() || !planeExtent(pa[i], extentA)) {
            continue;
        }
        const uintptr_t firstA = reinterpret_cast<uintptr_t>(pa[i].data);
        for (int j = 0; j < nb; ++j) {
            size_t extentB = 0;
            if (!pb[j].holdsBytes() || !planeExtent(pb[j], extentB)) {
                continue;
            }
            const uintptr_t firstB = reinterpret_cast<uintptr_t>(pb[j].data);
            // Ends are exclusive, so neighbours do not overlap: 100 bytes at 100 end at 200, and a
            // plane starting at 200 gives 200 < 200, false.
            if (firstA < firstB + extentB && firstB < firstA + extentA) {
                return true;
            }
        }
    }
    return false;
}

// left and bytes count bytes, not pixels: four RGB24 pixels from column 10 are left 30, bytes 12.
void copyPlaneRect(const PlaneView& from, const PlaneView& to, uint32_t left, uint32_t top,
                   uint32_t bytes, uint32_t rows) {
    if (bytes == 0) {
        return;
    }
    for (uint32_t y = top; y < top + rows; ++y) {
        std::memcpy(to.row(y) + left, from.row(y) + left, bytes);
    }
}

void copyView(const FrameView& src, const FrameView& dst) {
    PlaneView from[3];
    PlaneView to[3];
    const int count = viewPlanes(src, from);
    viewPlanes(dst, to);
    for (int i = 0; i < count; ++i) {
        if (!from[i].holdsBytes()) {
            continue;
        }
        // Both sides must be tight, since one block copy would otherwise carry padding along or
        // shift the rows. The row count is widened before multiplying.
        if (from[i].stride == from[i].rowBytes && to[i].stride == to[i].rowBytes) {
            std::memcpy(to[i].data, from[i].data, size_t{from[i].rows} * from[i].rowBytes);
        } else {
            copyPlaneRect(from[i], to[i], 0, 0, from[i].rowBytes, from[i].rows);
        }
    }
}

void fillView(const FrameView& dst, uint8_t value) {
    PlaneView planes[3];
    const int count = viewPlanes(dst, planes);
    for (int i = 0; i < count; ++i) {
        const PlaneView& p = planes[i];
        if (!p.holdsBytes()) {
            continue;
        }
        // Without padding the rows are contiguous and one memset covers them; otherwise each row
        // is set separately.
        if (p.stride == p.rowBytes) {
            std::memset(p.data, value, size_t{p.rows} * p.rowBytes);
            continue;
        }
        for (uint32_t y = 0; y < p.rows; ++y) {
            std::memset(p.row(y), value, p.rowBytes);
        }
    }
}

// The result can be below frameBufferLength: YU12 at 5x4 has 20 luma bytes and two 2x2 chroma
// planes, ending at 28 of 30. It is 0 for formats without planes.
uint64_t tightPlanesEnd(Fourcc fourcc, uint32_t width, uint32_t height) {
    const FrameLayout layout = frameLayout(fourcc, width, height);
    uint64_t end = 0;
    for (int i = 0; i < layout.planeCount; ++i) {
        const PlaneLayout& p = layout.planes[i];
        end = std::max<uint64_t>(end, p.offset + uint64_t{p.rows} * p.rowBytes);
    }
    return end;
}

}  // namespace quell
}  // namespace qv
