// The jitterquell element in GstHarness, fed random caps (formats it takes and others, any size,
// odd ones among them), random buffers (GStreamer's default layout, short and long ones, and
// buffers with a video meta of any plane offsets and strides, negative and too short ones
// too, over one or two memories), output pools with random padding, property changes, flushes,
// segments of every format, new streams and outputs held as a sink holds them.
//
// Two harnesses run in lockstep: the one under test gets the fuzzed buffers and pools, the
// reference gets the same pictures in GStreamer's default layout. Every output of the two must
// be the same picture, byte for byte: the element's strides and previous-output handling may
// not change a result. A buffer whose planes do not lie whole inside their memory must be
// refused with no output, and leave the stream as it was; at most one error is posted per
// stream; and any GLib critical aborts, as under G_DEBUG=fatal-criticals.
//
// The element is compiled into this program, instrumented, and registered as a static plugin.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "FrameFormat.h"
#include "FuzzSupport.h"

extern "C" void gst_plugin_jitterquell_register(void);

using namespace qv::quell;
using namespace qv::quell::fuzz;

namespace {

// JQ_FUZZ_TRACE=1 in the environment prints what an input does, to replay a finding.
bool gTrace = false;
#define TRACE(...)                             \
    do {                                       \
        if (gTrace) {                          \
            std::fprintf(stderr, __VA_ARGS__); \
        }                                      \
    } while (0)

// Pictures larger than this are negotiated but only ever given buffers that cannot hold them.
constexpr uint64_t kMaxPicture = uint64_t{1} << 20;

struct FormatName {
    const char* gst;
    bool taken;     // a format the element takes
    Fourcc fourcc;  // the library's name of it
};

const FormatName kNames[] = {
    {"NV12", true, NV12},  {"NV21", true, NV21},       {"I420", true, YU12},
    {"YV12", true, YV12},  {"YUY2", true, YUYV},       {"UYVY", true, UYVY},
    {"GRAY8", true, GRAY}, {"RGB", true, RGB24},       {"BGR", true, BGR24},
    {"v308", true, YUV24}, {"RGBA", false, GRAY},      {"I420_10LE", false, GRAY},
    {"NV16", false, GRAY}, {"GRAY16_LE", false, GRAY},
};

// Where one buffer's planes lie: the element's view of a fuzzed buffer.
struct PlanePlace {
    int64_t offset;  // of the plane's first row from the start of the buffer
    int64_t stride;  // bytes from one row to the next; negative for rows that go up
};

// One harness around a jitterquell element, with a bus to count its errors.
struct Side {
    GstHarness* h{nullptr};
    GstBus* bus{nullptr};
    std::vector<GstBuffer*> held;  // outputs kept, as a sink keeps its last frames
    int errors{0};                 // error messages of the current stream

    explicit Side(bool padded);
    ~Side() {
        for (GstBuffer* b : held) {
            gst_buffer_unref(b);
        }
        gst_element_set_bus(h->element, nullptr);
        gst_object_unref(bus);
        gst_harness_teardown(h);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // Pops the bus; checks that a stream never has more than one error on it.
    void drainBus() {
        while (GstMessage* m = gst_bus_pop(bus)) {
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(m, &error, nullptr);
                // Negotiation errors belong to caps events, one for each.
                if (error->domain == GST_STREAM_ERROR) {
                    ++errors;
                }
                g_error_free(error);
            }
            gst_message_unref(m);
        }
        JQ_FUZZ_CHECK(errors <= 1);
    }
};

// The padding the output pool of the padded side gives its buffers (set per input).
GstVideoAlignment gAlignment;

// Answers the element's allocation query with a video pool whose buffers are padded by
// gAlignment and carry a video meta.
GstPadProbeReturn offerPaddedPool(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) {
        return GST_PAD_PROBE_OK;
    }
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo vinfo;
    if (caps == nullptr || !gst_video_info_from_caps(&vinfo, caps)) {
        return GST_PAD_PROBE_OK;
    }
    GstVideoAlignment alignment = gAlignment;
    if (!gst_video_info_align(&vinfo, &alignment)) {
        return GST_PAD_PROBE_OK;
    }
    GstBufferPool* pool = gst_video_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, GST_VIDEO_INFO_SIZE(&vinfo), 0, 0);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
    gst_buffer_pool_config_set_video_alignment(config, &alignment);
    if (gst_buffer_pool_set_config(pool, config)) {
        TRACE("  output pool with rows of %d bytes\n", GST_VIDEO_INFO_PLANE_STRIDE(&vinfo, 0));
        gst_query_add_allocation_pool(query, pool, GST_VIDEO_INFO_SIZE(&vinfo), 0, 0);
        gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    }
    gst_object_unref(pool);
    return GST_PAD_PROBE_OK;
}

Side::Side(bool padded) : h(gst_harness_new("jitterquell")), bus(gst_bus_new()) {
    gst_element_set_bus(h->element, bus);
    if (padded) {
        GstPad* src = gst_element_get_static_pad(h->element, "src");
        gst_pad_add_probe(src,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM |
                                                       GST_PAD_PROBE_TYPE_PULL),
                          offerPaddedPool, nullptr, nullptr);
        gst_object_unref(src);
    }
}

// The picture of a mapped frame in the library's tight layout, read row by row through the
// frame's own plane pointers and strides.
std::vector<uint8_t> tightOf(Fourcc fourcc, const GstVideoFrame* frame) {
    const FrameLayout layout =
        frameLayout(fourcc, GST_VIDEO_FRAME_WIDTH(frame), GST_VIDEO_FRAME_HEIGHT(frame));
    uint32_t length = 0;
    frameBufferLength(fourcc, GST_VIDEO_FRAME_WIDTH(frame), GST_VIDEO_FRAME_HEIGHT(frame), length);
    std::vector<uint8_t> tight(length);
    for (int p = 0; p < layout.planeCount; ++p) {
        const PlaneLayout& pl = layout.planes[p];
        const auto* plane = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, p));
        const int64_t stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, p);
        for (uint32_t y = 0; y < pl.rows; ++y) {
            std::memcpy(tight.data() + pl.offset + uint64_t{y} * pl.rowBytes, plane + y * stride,
                        pl.rowBytes);
        }
    }
    return tight;
}

std::vector<uint8_t> tightOfBuffer(Fourcc fourcc, const GstVideoInfo& info, GstBuffer* buffer) {
    GstVideoFrame frame;
    JQ_FUZZ_CHECK(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
    std::vector<uint8_t> tight = tightOf(fourcc, &frame);
    gst_video_frame_unmap(&frame);
    return tight;
}

// The state of the stream both sides are in.
struct Stream {
    bool capsSent{false};
    bool negotiable{false};  // the caps are ones the element takes
    GstVideoInfo info{};
    Fourcc fourcc{GRAY};
    int frame{0};
    bool enabled{true};  // off, buffers pass through untouched and unexamined
};

void pushEventToBoth(Side& a, Side& b, GstEvent* event) {
    gst_event_ref(event);
    const gboolean handledA = gst_harness_push_event(a.h, event);
    const gboolean handledB = gst_harness_push_event(b.h, event);
    JQ_FUZZ_CHECK(handledA == handledB);
}

void pushSegment(Input& in, Side& a, Side& b) {
    static const GstFormat kSegmentFormats[] = {GST_FORMAT_TIME, GST_FORMAT_BYTES,
                                                GST_FORMAT_DEFAULT, GST_FORMAT_BUFFERS};
    GstSegment segment;
    gst_segment_init(&segment, kSegmentFormats[in.byte() % 4]);
    if (in.flag()) {
        segment.base = in.value<uint32_t>();
        segment.time = in.value<uint32_t>();
    }
    pushEventToBoth(a, b, gst_event_new_segment(&segment));
}

void newStream(Side& a, Side& b) {
    pushEventToBoth(a, b, gst_event_new_stream_start("fuzz"));
    a.errors = 0;
    b.errors = 0;
}

void sendCaps(Input& in, Side& a, Side& b, Stream& s) {
    const FormatName& name = kNames[in.byte() % (sizeof(kNames) / sizeof(kNames[0]))];
    int width = 0;
    int height = 0;
    switch (in.byte() % 8) {
        case 0:
            width = static_cast<int>(in.range(0, 3));
            height = static_cast<int>(in.range(0, 3));
            break;
        case 1:
            width = static_cast<int>(in.range(1, 2048));  // mostly too large to be pushed
            height = static_cast<int>(in.range(1, 512));
            break;
        case 2:
            width = static_cast<int>(in.range(64, 640));
            height = static_cast<int>(in.range(48, 480));
            break;
        default:
            width = static_cast<int>(in.range(1, 96));
            height = static_cast<int>(in.range(1, 96));
            break;
    }
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, name.gst, "width",
                                        G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
    if (in.flag()) {
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION,
                            static_cast<int>(in.range(0, 120)), static_cast<int>(in.range(1, 2)),
                            nullptr);
    }
    if (in.flag()) {
        static const char* kModes[] = {"progressive", "interleaved", "mixed"};
        gst_caps_set_simple(caps, "interlace-mode", G_TYPE_STRING, kModes[in.byte() % 3], nullptr);
    }
    TRACE("caps %s %dx%d\n", name.gst, width, height);
    s.capsSent = true;
    // GStreamer reads a zero size from caps; the element's template takes none.
    s.negotiable = name.taken && gst_video_info_from_caps(&s.info, caps) &&
                   GST_VIDEO_INFO_WIDTH(&s.info) > 0 && GST_VIDEO_INFO_HEIGHT(&s.info) > 0;
    s.fourcc = name.fourcc;
    pushEventToBoth(a, b, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    pushSegment(in, a, b);
}

// Fills the buffer with bytes from the input, repeated, or with a position pattern. Each
// memory is mapped on its own: mapping the buffer would merge them into one.
void fill(Input& in, GstBuffer* buffer) {
    const std::vector<uint8_t> seed = in.bytes(in.range(0, 64));
    size_t at = 0;
    for (guint m = 0; m < gst_buffer_n_memory(buffer); ++m) {
        GstMemory* memory = gst_buffer_peek_memory(buffer, m);
        GstMapInfo map;
        JQ_FUZZ_CHECK(gst_memory_map(memory, &map, GST_MAP_WRITE));
        for (size_t i = 0; i < map.size; ++i, ++at) {
            map.data[i] = seed.empty()
                              ? static_cast<uint8_t>(at * 7 + (at >> 8) * 13)
                              : static_cast<uint8_t>(seed[at % seed.size()] + at / seed.size());
        }
        gst_memory_unmap(memory, &map);
    }
}

// A buffer of `size` bytes in one memory or, split at `split`, in two.
GstBuffer* newBuffer(uint64_t size, uint64_t split) {
    if (split == 0 || split >= size) {
        return gst_buffer_new_allocate(nullptr, size, nullptr);
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, split, nullptr);
    GstBuffer* second = gst_buffer_new_allocate(nullptr, size - split, nullptr);
    return gst_buffer_append(buffer, second);
}

// A buffer for the negotiated picture with a video meta of fuzzed plane offsets and strides.
// `whole` says whether every plane lies inside the memory holding its first row, with rows
// that do not overlap (strides no shorter than a row where there are two rows or more): what
// the element must accept.
GstBuffer* buildMetaBuffer(Input& in, const Stream& s, bool& whole) {
    const FrameLayout layout =
        frameLayout(s.fourcc, GST_VIDEO_INFO_WIDTH(&s.info), GST_VIDEO_INFO_HEIGHT(&s.info));
    const int planes = static_cast<int>(GST_VIDEO_INFO_N_PLANES(&s.info));
    JQ_FUZZ_CHECK(planes == layout.planeCount);
    PlanePlace place[GST_VIDEO_MAX_PLANES] = {};
    int64_t end = 0;  // first byte after the planes laid out so far
    for (int p = 0; p < planes; ++p) {
        const int64_t rowBytes = layout.planes[p].rowBytes;
        const int64_t rows = layout.planes[p].rows;
        int64_t stride = rowBytes;
        switch (in.byte() % 8) {
            case 0:
                stride = rowBytes + in.range(1, 64);
                break;
            case 1:
                stride = in.range(0, 2 * rowBytes);  // rows that may overlap
                break;
            case 2:
                stride = -(rowBytes + in.range(0, 16));  // bottom-up rows
                break;
            case 3:
                stride = (rowBytes + 31) & ~int64_t{31};
                break;
            default:
                break;
        }
        const int64_t gap = in.flag() ? in.range(0, 64) : 0;
        int64_t offset = end + gap + (stride < 0 ? (rows - 1) * -stride : 0);
        if (in.byte() % 8 == 0) {
            offset = in.range(0, std::max<int64_t>(end + 64, 1));  // anywhere, overlaps too
        }
        place[p] = {offset, stride};
        const int64_t bottom = offset + std::max<int64_t>(0, (rows - 1) * stride) + rowBytes;
        end = std::max(end, bottom);
    }
    int64_t size = end;
    switch (in.byte() % 4) {
        case 0:
            size = in.range(0, end);  // short
            break;
        case 1:
            size = end + in.range(0, 256);
            break;
        default:
            break;
    }
    size = std::max<int64_t>(size, 1);
    const uint64_t split = in.flag() ? static_cast<uint64_t>(in.range(1, size)) : 0;
    GstBuffer* buffer = newBuffer(static_cast<uint64_t>(size), split);
    fill(in, buffer);

    gsize offsets[GST_VIDEO_MAX_PLANES] = {};
    gint strides[GST_VIDEO_MAX_PLANES] = {};
    whole = true;
    for (int p = 0; p < planes; ++p) {
        const int64_t rowBytes = layout.planes[p].rowBytes;
        const int64_t rows = layout.planes[p].rows;
        offsets[p] = static_cast<gsize>(place[p].offset);
        strides[p] = static_cast<gint>(place[p].stride);
        // The memory that holds the plane's first row, as mapping finds it.
        const int64_t memoryStart =
            split == 0 || place[p].offset < static_cast<int64_t>(split) ? 0 : split;
        const int64_t memoryEnd =
            split == 0 || place[p].offset >= static_cast<int64_t>(split) ? size : split;
        const int64_t low = place[p].offset + std::min<int64_t>(0, (rows - 1) * place[p].stride);
        const int64_t high =
            place[p].offset + std::max<int64_t>(0, (rows - 1) * place[p].stride) + rowBytes;
        whole = whole && place[p].offset < size && low >= memoryStart && high <= memoryEnd &&
                (rows == 1 || std::abs(place[p].stride) >= rowBytes);
    }
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE,
                                   GST_VIDEO_INFO_FORMAT(&s.info), GST_VIDEO_INFO_WIDTH(&s.info),
                                   GST_VIDEO_INFO_HEIGHT(&s.info), planes, offsets, strides);
    return buffer;
}

// The picture a whole meta buffer holds, read through its meta as the element reads it.
std::vector<uint8_t> metaPicture(const Stream& s, GstBuffer* buffer) {
    GstVideoFrame frame;
    JQ_FUZZ_CHECK(gst_video_frame_map(&frame, &s.info, buffer, GST_MAP_READ));
    std::vector<uint8_t> tight = tightOf(s.fourcc, &frame);
    gst_video_frame_unmap(&frame);
    return tight;
}

// The tight picture in a new buffer of GStreamer's default layout.
GstBuffer* defaultBuffer(const Stream& s, const std::vector<uint8_t>& tight) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&s.info), nullptr);
    GstVideoFrame frame;
    JQ_FUZZ_CHECK(gst_video_frame_map(&frame, &s.info, buffer, GST_MAP_WRITE));
    const FrameLayout layout =
        frameLayout(s.fourcc, GST_VIDEO_INFO_WIDTH(&s.info), GST_VIDEO_INFO_HEIGHT(&s.info));
    for (int p = 0; p < layout.planeCount; ++p) {
        const PlaneLayout& pl = layout.planes[p];
        auto* plane = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
        for (uint32_t y = 0; y < pl.rows; ++y) {
            std::memcpy(plane + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p),
                        tight.data() + pl.offset + uint64_t{y} * pl.rowBytes, pl.rowBytes);
        }
    }
    gst_video_frame_unmap(&frame);
    return buffer;
}

void pushBuffer(Input& in, Side& a, Side& b, Stream& s) {
    GstBuffer* bufA = nullptr;
    GstBuffer* bufB = nullptr;
    bool whole = false;
    const bool fits = s.negotiable && GST_VIDEO_INFO_SIZE(&s.info) <= kMaxPicture;
    const uint8_t how = in.byte() % 4;
    if (fits && how < 2) {
        bufA = buildMetaBuffer(in, s, whole);
        if (whole) {
            bufB = defaultBuffer(s, metaPicture(s, bufA));
        }
    } else if (fits && how == 2) {
        // GStreamer's default layout, with bytes to spare or a few missing.
        const int64_t size = static_cast<int64_t>(GST_VIDEO_INFO_SIZE(&s.info));
        const int64_t length = in.flag() ? size + in.range(0, 64) : in.range(0, size);
        bufA = gst_buffer_new_allocate(nullptr, std::max<int64_t>(length, 1), nullptr);
        fill(in, bufA);
        whole = length >= size;
        if (whole) {
            bufB = defaultBuffer(s, tightOfBuffer(s.fourcc, s.info, bufA));
        }
    } else {
        bufA = gst_buffer_new_allocate(nullptr, in.range(1, 4096), nullptr);
        fill(in, bufA);
        whole = s.negotiable && gst_buffer_get_size(bufA) >= GST_VIDEO_INFO_SIZE(&s.info);
        if (whole && fits) {
            bufB = defaultBuffer(s, tightOfBuffer(s.fourcc, s.info, bufA));
        }
    }
    const GstClockTime pts = in.flag() ? GST_CLOCK_TIME_NONE : s.frame * (GST_SECOND / 30);
    const bool discont = in.byte() % 16 == 0;
    for (GstBuffer* buffer : {bufA, bufB}) {
        if (buffer != nullptr) {
            GST_BUFFER_PTS(buffer) = pts;
            if (discont) {
                GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
            }
        }
    }
    ++s.frame;
    TRACE("buffer %d: %s, %s, %zu bytes of %zu, planes at %zd/%d %zd/%d %zd/%d\n", s.frame,
          how < 2    ? "meta"
          : how == 2 ? "default layout"
                     : "any size",
          whole ? "whole" : "not whole", gst_buffer_get_size(bufA),
          static_cast<size_t>(GST_VIDEO_INFO_SIZE(&s.info)),
          GST_VIDEO_INFO_PLANE_OFFSET(&s.info, 0), GST_VIDEO_INFO_PLANE_STRIDE(&s.info, 0),
          GST_VIDEO_INFO_PLANE_OFFSET(&s.info, 1), GST_VIDEO_INFO_PLANE_STRIDE(&s.info, 1),
          GST_VIDEO_INFO_PLANE_OFFSET(&s.info, 2), GST_VIDEO_INFO_PLANE_STRIDE(&s.info, 2));
    if (GstVideoMeta* meta = gst_buffer_get_video_meta(bufA)) {
        TRACE("  meta planes at %zu/%d %zu/%d %zu/%d, %u memories\n", meta->offset[0],
              meta->stride[0], meta->offset[1], meta->stride[1], meta->offset[2], meta->stride[2],
              gst_buffer_n_memory(bufA));
    }

    const GstFlowReturn flowA = gst_harness_push(a.h, bufA);
    TRACE("  flow %s\n", gst_flow_get_name(flowA));
    const guint outA = gst_harness_buffers_in_queue(a.h);
    a.drainBus();
    if (flowA != GST_FLOW_OK) {
        JQ_FUZZ_CHECK(outA == 0);
    } else {
        JQ_FUZZ_CHECK(outA == 1);  // no frame is held back
    }
    if (bufB == nullptr) {
        // A buffer that cannot hold the negotiated picture is refused, with nothing passed on.
        if (s.negotiable && !whole && s.enabled) {
            JQ_FUZZ_CHECK(flowA != GST_FLOW_OK);
        }
        if (outA == 1) {
            gst_buffer_unref(gst_harness_pull(a.h));
        }
        return;
    }
    const GstFlowReturn flowB = gst_harness_push(b.h, bufB);
    b.drainBus();
    JQ_FUZZ_CHECK(flowA == flowB);
    if (flowA != GST_FLOW_OK) {
        JQ_FUZZ_CHECK(gst_harness_buffers_in_queue(b.h) == 0);
        return;
    }
    GstBuffer* outBufA = gst_harness_pull(a.h);
    GstBuffer* outBufB = gst_harness_pull(b.h);
    JQ_FUZZ_CHECK(outBufA != nullptr && outBufB != nullptr);
    // The same picture, whatever the layouts in and out.
    JQ_FUZZ_CHECK(tightOfBuffer(s.fourcc, s.info, outBufA) ==
                  tightOfBuffer(s.fourcc, s.info, outBufB));
    // Both sides keep or let go of their outputs alike.
    if (in.byte() % 4 == 0 && a.held.size() < 3) {
        a.held.push_back(outBufA);
        b.held.push_back(outBufB);
    } else {
        gst_buffer_unref(outBufA);
        gst_buffer_unref(outBufB);
    }
}

void setProperty(Input& in, Side& a, Side& b, Stream& s) {
    GstElement* elements[] = {a.h->element, b.h->element};
    switch (in.byte() % 12) {
        case 0: {
            const gboolean on = in.flag();
            for (GstElement* e : elements) {
                g_object_set(e, "enable", on, nullptr);
            }
            s.enabled = on;
            TRACE("enable %d\n", on);
            break;
        }
        case 1: {
            const gint type = static_cast<gint>(in.range(0, 2));
            for (GstElement* e : elements) {
                g_object_set(e, "type", type, nullptr);
            }
            break;
        }
        case 2: {
            const gint factor = static_cast<gint>(in.range(1, 8));
            for (GstElement* e : elements) {
                g_object_set(e, "scale-factor", factor, nullptr);
            }
            break;
        }
        case 3: {
            const gboolean on = in.flag();
            for (GstElement* e : elements) {
                g_object_set(e, "transparent-border", on, nullptr);
            }
            break;
        }
        case 4:
        case 5: {
            const gint shift = static_cast<gint>(in.range(-40, 40));
            for (GstElement* e : elements) {
                g_object_set(e, in.flag() ? "const-x" : "const-y", shift, nullptr);
            }
            break;
        }
        case 6: {
            const gfloat angle = static_cast<gfloat>(in.range(-300, 300)) / 1000.0f;
            for (GstElement* e : elements) {
                g_object_set(e, "const-angle", angle, nullptr);
            }
            break;
        }
        case 7: {
            const gfloat c = static_cast<gfloat>(in.range(0, 100)) / 100.0f;
            for (GstElement* e : elements) {
                g_object_set(e, "x-coefficient", c, "y-coefficient", c, "angle-coefficient", c,
                             nullptr);
            }
            break;
        }
        case 8: {
            const gboolean on = in.flag();
            for (GstElement* e : elements) {
                g_object_set(e, "post-messages", on, nullptr);
            }
            break;
        }
        case 9: {
            const gint limit = static_cast<gint>(in.range(1, 1024));
            const gfloat angle = static_cast<gfloat>(in.range(0, 89));
            for (GstElement* e : elements) {
                g_object_set(e, "x-offset-limit", limit, "y-offset-limit", limit, "angle-limit",
                             angle, nullptr);
            }
            break;
        }
        default: {
            // Outputs held so far are let go.
            for (Side* side : {&a, &b}) {
                for (GstBuffer* held : side->held) {
                    gst_buffer_unref(held);
                }
                side->held.clear();
            }
            break;
        }
    }
}

void flush(Input& in, Side& a, Side& b) {
    pushEventToBoth(a, b, gst_event_new_flush_start());
    pushEventToBoth(a, b, gst_event_new_flush_stop(TRUE));
    pushSegment(in, a, b);
}

// Any GLib critical (a failed GStreamer assertion) aborts, so that libFuzzer keeps the input:
// G_DEBUG=fatal-criticals would stop the program with a breakpoint trap, which it does not
// catch.
void abortOnCritical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    g_log_default_handler(domain, level, message, nullptr);
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Only the element, registered below: no registry and no other plugin is loaded.
    setenv("GST_REGISTRY_DISABLE", "yes", 1);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    setenv("GST_PLUGIN_PATH_1_0", "", 1);
    gst_init(nullptr, nullptr);
    g_log_set_default_handler(abortOnCritical, nullptr);
    gst_plugin_jitterquell_register();
    gTrace = std::getenv("JQ_FUZZ_TRACE") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    TRACE("input of %zu bytes\n", size);
    gAlignment = GstVideoAlignment{};
    gst_video_alignment_reset(&gAlignment);
    if (in.byte() % 4 == 0) {
        gAlignment.padding_top = static_cast<guint>(in.range(0, 4));
        gAlignment.padding_bottom = static_cast<guint>(in.range(0, 8));
        gAlignment.padding_left = static_cast<guint>(in.range(0, 8));
        gAlignment.padding_right = static_cast<guint>(in.range(0, 40));
        gAlignment.stride_align[0] = (1u << in.range(0, 5)) - 1;
    }
    Side a(true);
    Side b(false);
    Stream s;
    newStream(a, b);
    for (int op = 0; op < 48 && !in.empty(); ++op) {
        switch (in.byte() % 16) {
            case 0:
            case 1:
                sendCaps(in, a, b, s);
                break;
            case 2:
                setProperty(in, a, b, s);
                break;
            case 3:
                if (s.capsSent) {
                    flush(in, a, b);
                }
                break;
            case 4:
                if (s.capsSent) {
                    pushSegment(in, a, b);
                }
                break;
            case 5:
                newStream(a, b);
                if (s.capsSent) {
                    s.capsSent = false;
                    sendCaps(in, a, b, s);
                }
                break;
            default:
                if (!s.capsSent) {
                    sendCaps(in, a, b, s);
                }
                pushBuffer(in, a, b, s);
                break;
        }
    }
    return 0;
}
