// The jitterquell element: a GstVideoFilter that hands every raw frame to the stabiliser and
// passes one stabilised frame on, with no frame held back.
//
// The element owns no algorithm. Formats come from FrameFormat.h, properties (names aside),
// ranges, defaults and help texts from JitterquellParamTable.h, and the cycle from the
// library. What it adds is GStreamer's side: caps, strides, events, properties and messages.
#include "gstjitterquell.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gst/video/video.h>

#include "FrameFormat.h"
#include "JitterquellOpenCv.h"
#include "JitterquellParamTable.h"

GST_DEBUG_CATEGORY_STATIC(jitterquell_debug);
#define GST_CAT_DEFAULT jitterquell_debug

namespace {

using qv::quell::Fourcc;
using qv::quell::Frame;
using qv::quell::FrameLayout;
using qv::quell::JitterquellParam;

// GStreamer's name of each raw format that the library handles as its own pixel format.
struct FormatMapping {
    GstVideoFormat gstFormat;
    Fourcc fourcc;
};

const FormatMapping kFormats[] = {
    {GST_VIDEO_FORMAT_NV12, qv::quell::NV12},  {GST_VIDEO_FORMAT_NV21, qv::quell::NV21},
    {GST_VIDEO_FORMAT_I420, qv::quell::YU12},  {GST_VIDEO_FORMAT_YV12, qv::quell::YV12},
    {GST_VIDEO_FORMAT_YUY2, qv::quell::YUYV},  {GST_VIDEO_FORMAT_UYVY, qv::quell::UYVY},
    {GST_VIDEO_FORMAT_GRAY8, qv::quell::GRAY}, {GST_VIDEO_FORMAT_RGB, qv::quell::RGB24},
    {GST_VIDEO_FORMAT_BGR, qv::quell::BGR24},  {GST_VIDEO_FORMAT_v308, qv::quell::YUV24},
};

bool fourccOf(GstVideoFormat format, Fourcc& fourcc) {
    for (const FormatMapping& m : kFormats) {
        if (m.gstFormat == format) {
            fourcc = m.fourcc;
            return true;
        }
    }
    return false;
}

// Property identifiers: PROP_POST_MESSAGES, then one per library parameter in kParams order.
enum { PROP_0, PROP_POST_MESSAGES, PROP_FIRST_PARAM };

// The element's name of each library parameter it offers.
struct ParamProperty {
    const char* name;
    JitterquellParam id;
};

const ParamProperty kParams[] = {
    {"type", qv::quell::TYPE},
    {"scale-factor", qv::quell::SCALE_FACTOR},
    {"x-offset-limit", qv::quell::X_OFFSET_LIMIT},
    {"y-offset-limit", qv::quell::Y_OFFSET_LIMIT},
    {"angle-limit", qv::quell::A_OFFSET_LIMIT},
    {"x-coefficient", qv::quell::X_FILTER_COEFF},
    {"y-coefficient", qv::quell::Y_FILTER_COEFF},
    {"angle-coefficient", qv::quell::A_FILTER_COEFF},
    {"enable", qv::quell::ENABLE},
    {"transparent-border", qv::quell::TRANSPARENT_BORDER},
    {"const-x", qv::quell::CONST_X_OFFSET},
    {"const-y", qv::quell::CONST_Y_OFFSET},
    {"const-angle", qv::quell::CONST_A_OFFSET},
};

constexpr guint kParamCount = sizeof(kParams) / sizeof(kParams[0]);

const ParamProperty* paramProperty(guint propId) {
    if (propId < PROP_FIRST_PARAM || propId >= PROP_FIRST_PARAM + kParamCount) {
        return nullptr;
    }
    return &kParams[propId - PROP_FIRST_PARAM];
}

}  // namespace

// Where the previous output is kept, which a transparent border shows through.
enum class Previous {
    None,    // nothing yet (or after a reset): the next destination starts as its own source
    Buffer,  // the last output buffer, still referenced by `previous`
    Frame    // the element's own frame `output` (outputs with padded rows)
};

// Everything the element keeps between frames. The stabiliser holds the property values;
// the streaming thread alone touches the frames and buffers.
struct JitterquellState {
    qv::quell::JitterquellOpenCv stabiliser;
    Frame output;  // destination when output rows are padded: the previous output lives here
    Frame packed;  // tight copy of an input whose rows or planes are padded
    Fourcc fourcc{qv::quell::NV12};
    guint width{0};  // negotiated picture size, pixels
    guint height{0};
    uint32_t length{0};                    // bytes of the tight picture
    FrameLayout layout;                    // the library's tight layout of that format and size
    Previous previousIn{Previous::None};   // where the previous output is
    GstBuffer* previous{nullptr};          // the last output buffer (a reference of ours)
    GstBuffer* reused{nullptr};            // output buffer that already holds the previous output
    std::atomic<bool> resetPending{true};  // set by events and properties, run by streaming
    std::atomic<bool> postMessages{false};
    bool errorPosted{false};  // this stream's error is on the bus; later failures only return it

    // Forgets the previous output: after a reset the border starts from the new picture.
    void dropPrevious() {
        if (previous != nullptr) {
            gst_buffer_unref(previous);
            previous = nullptr;
        }
        reused = nullptr;
        previousIn = Previous::None;
    }
};

struct _GstJitterquell {
    GstVideoFilter parent;
    JitterquellState* state;
};

G_DEFINE_TYPE(GstJitterquell, gst_jitterquell, GST_TYPE_VIDEO_FILTER)

namespace {

GstBaseTransformClass* baseClass() {
    return GST_BASE_TRANSFORM_CLASS(gst_jitterquell_parent_class);
}

void setProperty(GObject* object, guint propId, const GValue* value, GParamSpec* pspec) {
    GstJitterquell* self = GST_JITTERQUELL(object);
    JitterquellState& s = *self->state;
    if (propId == PROP_POST_MESSAGES) {
        s.postMessages = g_value_get_boolean(value);
        return;
    }
    const ParamProperty* p = paramProperty(propId);
    if (p == nullptr) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, propId, pspec);
        return;
    }
    float v = 0.0f;
    switch (G_VALUE_TYPE(value)) {
        case G_TYPE_INT:
            v = static_cast<float>(g_value_get_int(value));
            break;
        case G_TYPE_FLOAT:
            v = g_value_get_float(value);
            break;
        default:
            v = g_value_get_boolean(value) ? 1.0f : 0.0f;
            break;
    }
    const bool wasEnabled = s.stabiliser.getParam(qv::quell::ENABLE) != 0.0f;
    if (!s.stabiliser.setParam(p->id, v)) {
        // GLib's range check has passed; the library refuses what is left (NaN, say).
        g_warning("jitterquell: %s %g refused; accepted: %s", p->name, static_cast<double>(v),
                  qv::quell::paramInfo(p->id)->rangeText);
        return;
    }
    if (p->id == qv::quell::ENABLE) {
        const bool enabled = v != 0.0f;
        // Disabled frames pass through untouched; switched on again, the stabiliser starts
        // afresh instead of comparing with a frame from before the pause.
        if (enabled && !wasEnabled) {
            s.resetPending = true;
        }
        gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), !enabled);
    }
}

void getProperty(GObject* object, guint propId, GValue* value, GParamSpec* pspec) {
    GstJitterquell* self = GST_JITTERQUELL(object);
    JitterquellState& s = *self->state;
    if (propId == PROP_POST_MESSAGES) {
        g_value_set_boolean(value, s.postMessages.load());
        return;
    }
    const ParamProperty* p = paramProperty(propId);
    if (p == nullptr) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, propId, pspec);
        return;
    }
    const float v = s.stabiliser.getParam(p->id);
    switch (G_VALUE_TYPE(value)) {
        case G_TYPE_INT:
            g_value_set_int(value, static_cast<gint>(v));
            break;
        case G_TYPE_FLOAT:
            g_value_set_float(value, v);
            break;
        default:
            g_value_set_boolean(value, v != 0.0f);
            break;
    }
}

// A GParamSpec from the parameter table: its range, the recommended value as default, and
// its sentence, with the library's own starting value where that differs.
GParamSpec* paramSpec(const ParamProperty& p) {
    const qv::quell::ParamInfo* info = qv::quell::paramInfo(p.id);
    std::string blurb = info->description;
    if (info->constructionValue != info->recommendedValue) {
        char text[96];
        g_snprintf(text, sizeof(text), " Default as measured best; the library starts from %g.",
                   info->constructionValue);
        blurb += text;
    }
    // The blurb is built here, so GLib keeps its own copy of it.
    const GParamFlags flags = static_cast<GParamFlags>(
        G_PARAM_READWRITE | G_PARAM_STATIC_NAME | G_PARAM_STATIC_NICK | GST_PARAM_MUTABLE_PLAYING);
    switch (info->kind) {
        case qv::quell::ParamKind::Integer:
            return g_param_spec_int(p.name, p.name, blurb.c_str(),
                                    static_cast<gint>(info->minValue),
                                    static_cast<gint>(info->maxValue),
                                    static_cast<gint>(info->recommendedValue), flags);
        case qv::quell::ParamKind::Real:
            return g_param_spec_float(p.name, p.name, blurb.c_str(),
                                      static_cast<gfloat>(info->minValue),
                                      static_cast<gfloat>(info->maxValue),
                                      static_cast<gfloat>(info->recommendedValue), flags);
        case qv::quell::ParamKind::Boolean:
            break;
    }
    return g_param_spec_boolean(p.name, p.name, blurb.c_str(), info->recommendedValue != 0.0,
                                flags);
}

void finalize(GObject* object) {
    GstJitterquell* self = GST_JITTERQUELL(object);
    self->state->dropPrevious();
    delete self->state;
    self->state = nullptr;
    G_OBJECT_CLASS(gst_jitterquell_parent_class)->finalize(object);
}

gboolean start(GstBaseTransform* trans) {
    JitterquellState& s = *GST_JITTERQUELL(trans)->state;
    s.resetPending = true;
    s.errorPosted = false;
    return TRUE;
}

gboolean stop(GstBaseTransform* trans) {
    JitterquellState& s = *GST_JITTERQUELL(trans)->state;
    s.dropPrevious();
    s.output.release();
    s.packed.release();
    s.width = 0;
    s.height = 0;
    s.resetPending = true;
    return TRUE;
}

gboolean sinkEvent(GstBaseTransform* trans, GstEvent* event) {
    JitterquellState& s = *GST_JITTERQUELL(trans)->state;
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_STREAM_START:
            // A new stream may fail again, and says so once more.
            s.errorPosted = false;
            break;
        case GST_EVENT_FLUSH_STOP:
        case GST_EVENT_SEGMENT:
            // A flush, a seek or a new segment: the next frame does not continue the last.
            s.resetPending = true;
            break;
        default:
            break;
    }
    return baseClass()->sink_event(trans, event);
}

gboolean setInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* inInfo, GstCaps*, GstVideoInfo*) {
    JitterquellState& s = *GST_JITTERQUELL(filter)->state;
    const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(inInfo);
    const char* name = gst_video_format_to_string(format);
    const guint w = GST_VIDEO_INFO_WIDTH(inInfo);
    const guint h = GST_VIDEO_INFO_HEIGHT(inInfo);
    Fourcc fourcc = qv::quell::NV12;
    const qv::quell::FormatInfo* info = nullptr;
    if (fourccOf(format, fourcc)) {
        info = qv::quell::formatInfo(fourcc);
    }
    if (info == nullptr) {
        GST_ELEMENT_ERROR(filter, CORE, NEGOTIATION, (nullptr),
                          ("format %s is not one the stabiliser handles", name));
        return FALSE;
    }
    // The library's layout of an odd size would not be GStreamer's (chroma rounds down there,
    // up here), so such a stream is refused rather than shown with a torn picture.
    const bool oddWidth = info->chromaShiftX > 0 && (w & 1) != 0;
    const bool oddHeight = info->chromaShiftY > 0 && (h & 1) != 0;
    if (oddWidth || oddHeight) {
        GST_ELEMENT_ERROR(filter, CORE, NEGOTIATION,
                          ("%s video of %ux%u cannot be stabilised: %s needs an even %s", name, w,
                           h, name, info->chromaShiftY > 0 ? "width and height" : "width"),
                          (nullptr));
        return FALSE;
    }
    uint32_t length = 0;
    if (!qv::quell::frameBufferLength(fourcc, w, h, length)) {
        GST_ELEMENT_ERROR(filter, CORE, NEGOTIATION,
                          ("%s video of %ux%u is too large for the stabiliser", name, w, h),
                          (nullptr));
        return FALSE;
    }
    // Only a new size or format starts afresh; a renegotiation to the same picture continues.
    if (fourcc != s.fourcc || w != s.width || h != s.height) {
        s.fourcc = fourcc;
        s.width = w;
        s.height = h;
        s.length = length;
        s.layout = qv::quell::frameLayout(fourcc, w, h);
        s.packed.release();
        s.output.release();
        s.dropPrevious();
        s.resetPending = true;
    }
    GST_DEBUG_OBJECT(filter, "stabilising %s %ux%u", name, w, h);
    return TRUE;
}

// True when the mapped frame's planes lie exactly as the library's tight layout puts them.
bool isTight(const GstVideoFrame* frame, const JitterquellState& s) {
    if (static_cast<int>(GST_VIDEO_FRAME_N_PLANES(frame)) != s.layout.planeCount) {
        return false;
    }
    const guint8* base = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
    for (int i = 0; i < s.layout.planeCount; ++i) {
        const qv::quell::PlaneLayout& p = s.layout.planes[i];
        if (static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, i)) != base + p.offset ||
            GST_VIDEO_FRAME_PLANE_STRIDE(frame, i) != static_cast<gint>(p.rowBytes)) {
            return false;
        }
    }
    return true;
}

// Where a mapped frame's plane does not lie as the picture needs it.
enum class PlaneFault { None, RowsOverlap, OutsideMemory };

// Finds the first plane of a mapped frame whose rows overlap (a stride shorter than a row) or
// do not lie whole inside the memory mapped for it. A buffer's video meta gives plane offsets
// and strides that mapping does not check against the memory; only a buffer without one is
// checked against the picture's size.
PlaneFault planeFault(const GstVideoFrame* frame, const JitterquellState& s, int& plane) {
    for (plane = 0; plane < s.layout.planeCount; ++plane) {
        const qv::quell::PlaneLayout& p = s.layout.planes[plane];
        const GstMapInfo& map = frame->meta != nullptr ? frame->map[plane] : frame->map[0];
        const int64_t stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane);
        const int64_t first = static_cast<int64_t>(
            reinterpret_cast<uintptr_t>(GST_VIDEO_FRAME_PLANE_DATA(frame, plane)) -
            reinterpret_cast<uintptr_t>(map.data));
        const int64_t last = first + (static_cast<int64_t>(p.rows) - 1) * stride;
        const int64_t rowBytes = p.rowBytes;
        if (p.rows > 1 && std::abs(stride) < rowBytes) {
            return PlaneFault::RowsOverlap;
        }
        if (p.rows > 0 && (std::min(first, last) < 0 ||
                           std::max(first, last) + rowBytes > static_cast<int64_t>(map.size))) {
            return PlaneFault::OutsideMemory;
        }
    }
    return PlaneFault::None;
}

// Copies the planes between a GStreamer frame and a tight buffer, one row at a time.
void copyPlanes(const JitterquellState& s, GstVideoFrame* frame, uint8_t* tight, bool toTight) {
    for (int i = 0; i < s.layout.planeCount; ++i) {
        const qv::quell::PlaneLayout& p = s.layout.planes[i];
        auto* plane = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, i));
        const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, i);
        for (uint32_t row = 0; row < p.rows; ++row) {
            uint8_t* padded = plane + static_cast<ptrdiff_t>(row) * stride;
            uint8_t* packed = tight + p.offset + static_cast<uint64_t>(row) * p.rowBytes;
            if (toTight) {
                std::memcpy(packed, padded, p.rowBytes);
            } else {
                std::memcpy(padded, packed, p.rowBytes);
            }
        }
    }
}

// The running or stream time of a timestamp, or GST_CLOCK_TIME_NONE when the segment is not
// in time (filesrc and appsrc give byte segments) and so has no clock times to convert to.
GstClockTime segmentTime(const GstSegment& segment, GstClockTime pts, bool running) {
    if (segment.format != GST_FORMAT_TIME) {
        return GST_CLOCK_TIME_NONE;
    }
    return running ? gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts)
                   : gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, pts);
}

void postOffsets(GstJitterquell* self, GstBuffer* buffer) {
    JitterquellState& s = *self->state;
    float dx = 0.0f;
    float dy = 0.0f;
    float da = 0.0f;
    s.stabiliser.getOffsets(dx, dy, da);
    const gint micros = static_cast<gint>(s.stabiliser.getParam(qv::quell::PROCESSING_TIME_MKS));
    const GstSegment& segment = GST_BASE_TRANSFORM(self)->segment;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    GstStructure* st = gst_structure_new(
        "jitterquell", "timestamp", G_TYPE_UINT64, pts, "stream-time", G_TYPE_UINT64,
        segmentTime(segment, pts, false), "running-time", G_TYPE_UINT64,
        segmentTime(segment, pts, true), "duration", G_TYPE_UINT64, GST_BUFFER_DURATION(buffer),
        "dx", G_TYPE_DOUBLE, static_cast<double>(dx), "dy", G_TYPE_DOUBLE, static_cast<double>(dy),
        "angle", G_TYPE_DOUBLE, static_cast<double>(da), "processing-time-us", G_TYPE_INT, micros,
        nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), st));
}

// A frame record over a tight picture in memory the element does not own.
Frame wrapFrame(const JitterquellState& s, void* data) {
    Frame f;
    f.width = s.width;
    f.height = s.height;
    f.fourcc = s.fourcc;
    f.size = s.length;
    f.data = static_cast<uint8_t*>(data);
    f.ownsData = false;
    return f;
}

// Makes dst hold the previous output before the stabiliser writes into it, so that a
// transparent border shows that and never what a pooled buffer held before. After a reset
// the picture itself stands in for it.
void fillWithPrevious(JitterquellState& s, const GstVideoInfo* info, const Frame& src,
                      uint8_t* dst) {
    if (s.previousIn == Previous::Buffer) {
        GstVideoFrame last;
        if (gst_video_frame_map(&last, info, s.previous, GST_MAP_READ)) {
            const bool tight = isTight(&last, s);
            if (tight) {
                std::memcpy(dst, GST_VIDEO_FRAME_PLANE_DATA(&last, 0), s.length);
            }
            gst_video_frame_unmap(&last);
            if (tight) {
                return;
            }
        }
    } else if (s.previousIn == Previous::Frame && s.output.data != nullptr &&
               s.output.size == s.length) {
        std::memcpy(dst, s.output.data, s.length);
        return;
    }
    std::memcpy(dst, src.data, s.length);
}

// True once per stream: the first failure posts its error, the ones after it (a source that
// goes on pushing) only return GST_FLOW_ERROR, so that the bus is not flooded per buffer.
bool firstError(GstElement* element, JitterquellState& s) {
    if (s.errorPosted) {
        GST_DEBUG_OBJECT(element, "failing again; the error is already on the bus");
        return false;
    }
    s.errorPosted = true;
    return true;
}

GstFlowReturn refused(GstVideoFilter* filter, JitterquellState& s, GstVideoFrame* in) {
    if (firstError(GST_ELEMENT(filter), s)) {
        GST_ELEMENT_ERROR(
            filter, STREAM, FAILED, ("The stabiliser refused a frame."),
            ("%s %ux%u frame refused: for types 1 and 2 the picture must be at "
             "least scale-factor pixels wide and high",
             gst_video_format_to_string(GST_VIDEO_FRAME_FORMAT(in)), s.width, s.height));
    }
    return GST_FLOW_ERROR;
}

// Refuses a frame whose planes do not lie as the picture needs them.
GstFlowReturn refusedLayout(GstVideoFilter* filter, JitterquellState& s, const GstVideoFrame* frame,
                            PlaneFault fault, int plane, const char* which) {
    if (!firstError(GST_ELEMENT(filter), s)) {
        return GST_FLOW_ERROR;
    }
    const qv::quell::PlaneLayout& p = s.layout.planes[plane];
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane);
    const char* format = gst_video_format_to_string(GST_VIDEO_FRAME_FORMAT(frame));
    if (fault == PlaneFault::RowsOverlap) {
        GST_ELEMENT_ERROR(filter, STREAM, FORMAT,
                          ("%s buffer does not hold a whole video frame.", which),
                          ("plane %d of %s %ux%u: rows of %u bytes only %d bytes apart overlap",
                           plane, format, s.width, s.height, p.rowBytes, stride));
    } else {
        const GstMapInfo& map = frame->meta != nullptr ? frame->map[plane] : frame->map[0];
        GST_ELEMENT_ERROR(filter, STREAM, FORMAT,
                          ("%s buffer does not hold a whole video frame.", which),
                          ("plane %d of %s %ux%u: %u rows of %u bytes, %d bytes apart, run "
                           "outside the %" G_GSIZE_FORMAT " bytes of their memory",
                           plane, format, s.width, s.height, p.rows, p.rowBytes, stride, map.size));
    }
    return GST_FLOW_ERROR;
}

// A buffer failed before anything was written into its output buffer. When that output buffer
// is the last output, handed back by prepareOutputBuffer, it still holds the previous output:
// it stays the previous output, instead of being dropped with the failed frame while the
// element still counts on it.
void keepPrevious(JitterquellState& s, GstBuffer* out) {
    if (out == s.reused && s.previousIn == Previous::Buffer && s.previous == nullptr) {
        s.previous = gst_buffer_ref(out);
    }
    s.reused = nullptr;
}

GstFlowReturn transformFrame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
    GstJitterquell* self = GST_JITTERQUELL(filter);
    JitterquellState& s = *self->state;
    for (GstVideoFrame* frame : {in, out}) {
        int plane = 0;
        const PlaneFault fault = planeFault(frame, s, plane);
        if (fault != PlaneFault::None) {
            keepPrevious(s, out->buffer);
            return refusedLayout(filter, s, frame, fault, plane, frame == in ? "Input" : "Output");
        }
    }
    const bool reusedOutput = out->buffer == s.reused && s.previousIn == Previous::Buffer;
    s.reused = nullptr;
    if (s.resetPending.exchange(false) || GST_BUFFER_IS_DISCONT(in->buffer)) {
        s.stabiliser.executeCommand(qv::quell::RESET);
        s.dropPrevious();
    }

    // A tight input is read in place; a padded one is packed into the element's own buffer.
    Frame wrappedSource;
    const Frame* src = &wrappedSource;
    if (isTight(in, s)) {
        wrappedSource = wrapFrame(s, GST_VIDEO_FRAME_PLANE_DATA(in, 0));
    } else {
        if (s.packed.data == nullptr) {
            s.packed = Frame(s.width, s.height, s.fourcc);
        }
        copyPlanes(s, in, s.packed.data, true);
        src = &s.packed;
    }

    bool done = false;
    if (isTight(out, s)) {
        // The stabiliser writes straight into the output buffer, which first holds the
        // previous output. When the last output buffer came back unshared it is this very
        // buffer (see prepareOutputBuffer), and nothing needs copying.
        Frame dst = wrapFrame(s, GST_VIDEO_FRAME_PLANE_DATA(out, 0));
        if (!reusedOutput || s.previousIn == Previous::None) {
            GST_LOG_OBJECT(filter, "copying the previous output into a new buffer");
            fillWithPrevious(s, &filter->out_info, *src, dst.data);
        }
        done = s.stabiliser.stabilise(*src, dst);
        dst.data = nullptr;
        if (s.previous != nullptr) {
            gst_buffer_unref(s.previous);
        }
        s.previous = gst_buffer_ref(out->buffer);
        s.previousIn = Previous::Buffer;
    } else {
        // Padded output rows: the element's own frame is the destination, unpacked after.
        if (s.previousIn != Previous::Frame || s.output.data == nullptr) {
            if (s.output.size != s.length || s.output.data == nullptr) {
                s.output = Frame(s.width, s.height, s.fourcc);
            }
            fillWithPrevious(s, &filter->out_info, *src, s.output.data);
        }
        done = s.stabiliser.stabilise(*src, s.output);
        if (done) {
            copyPlanes(s, out, s.output.data, false);
        }
        if (s.previous != nullptr) {
            gst_buffer_unref(s.previous);
            s.previous = nullptr;
        }
        s.previousIn = Previous::Frame;
    }
    wrappedSource.data = nullptr;
    if (!done) {
        s.dropPrevious();
        return refused(filter, s, in);
    }
    if (s.postMessages) {
        postOffsets(self, in->buffer);
    }
    return GST_FLOW_OK;
}

// Hands back the last output buffer when nobody else holds it any more: it already holds the
// previous output, so the stabiliser can write into it without a copy. Otherwise a buffer
// comes from the pool as usual.
GstFlowReturn prepareOutputBuffer(GstBaseTransform* trans, GstBuffer* input, GstBuffer** out) {
    JitterquellState& s = *GST_JITTERQUELL(trans)->state;
    s.reused = nullptr;
    GstBuffer* last = s.previous;
    if (gst_base_transform_is_passthrough(trans) || last == nullptr ||
        s.previousIn != Previous::Buffer || s.resetPending || !gst_buffer_is_writable(last) ||
        !gst_buffer_is_all_memory_writable(last)) {
        return baseClass()->prepare_output_buffer(trans, input, out);
    }
    s.previous = nullptr;  // our reference becomes the output buffer
    // Clear what the last frame left on it, as a pool does for a returned buffer, and give it
    // this frame's timestamps, flags and metadata.
    GST_BUFFER_FLAGS(last) &= GST_BUFFER_FLAG_TAG_MEMORY;
    gst_buffer_foreach_meta(
        last,
        [](GstBuffer*, GstMeta** meta, gpointer) -> gboolean {
            if (!GST_META_FLAG_IS_SET(*meta, GST_META_FLAG_POOLED) &&
                !GST_META_FLAG_IS_SET(*meta, GST_META_FLAG_LOCKED)) {
                *meta = nullptr;
            }
            return TRUE;
        },
        nullptr);
    if (baseClass()->copy_metadata != nullptr && !baseClass()->copy_metadata(trans, input, last)) {
        gst_buffer_unref(last);
        s.previousIn = Previous::None;
        return baseClass()->prepare_output_buffer(trans, input, out);
    }
    GST_LOG_OBJECT(trans, "writing into the last output buffer again");
    s.reused = last;
    *out = last;
    return GST_FLOW_OK;
}

// GstVideoFilter answers an unmappable buffer with a warning and passes the output buffer on
// unwritten; here it is an error and nothing goes downstream.
GstFlowReturn transform(GstBaseTransform* trans, GstBuffer* inbuf, GstBuffer* outbuf) {
    GstVideoFilter* filter = GST_VIDEO_FILTER(trans);
    if (filter->negotiated) {
        GstVideoFrame frame;
        if (!gst_video_frame_map(
                &frame, &filter->in_info, inbuf,
                static_cast<GstMapFlags>(GST_MAP_READ | GST_VIDEO_FRAME_MAP_FLAG_NO_REF))) {
            JitterquellState& s = *GST_JITTERQUELL(trans)->state;
            keepPrevious(s, outbuf);
            if (!firstError(GST_ELEMENT(trans), s)) {
                return GST_FLOW_ERROR;
            }
            GST_ELEMENT_ERROR(
                trans, STREAM, FORMAT, ("Input buffer does not hold a whole video frame."),
                ("buffer of %" G_GSIZE_FORMAT " bytes cannot be read as %s %dx%d (%" G_GSIZE_FORMAT
                 " bytes)",
                 gst_buffer_get_size(inbuf), GST_VIDEO_INFO_NAME(&filter->in_info),
                 GST_VIDEO_INFO_WIDTH(&filter->in_info), GST_VIDEO_INFO_HEIGHT(&filter->in_info),
                 GST_VIDEO_INFO_SIZE(&filter->in_info)));
            return GST_FLOW_ERROR;
        }
        gst_video_frame_unmap(&frame);
    }
    return baseClass()->transform(trans, inbuf, outbuf);
}

}  // namespace

static void gst_jitterquell_class_init(GstJitterquellClass* klass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* transClass = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass* filterClass = GST_VIDEO_FILTER_CLASS(klass);

    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalize;

    g_object_class_install_property(
        objectClass, PROP_POST_MESSAGES,
        g_param_spec_boolean("post-messages", "post-messages",
                             "Post an element message \"jitterquell\" on the bus for every frame "
                             "with its timestamp, the applied offsets dx, dy (pixels), angle "
                             "(radians) and processing-time-us.",
                             FALSE,
                             static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                      GST_PARAM_MUTABLE_PLAYING)));
    for (guint i = 0; i < kParamCount; ++i) {
        g_object_class_install_property(objectClass, PROP_FIRST_PARAM + i, paramSpec(kParams[i]));
    }

    GstVideoFormat formats[sizeof(kFormats) / sizeof(kFormats[0])];
    for (size_t i = 0; i < sizeof(kFormats) / sizeof(kFormats[0]); ++i) {
        formats[i] = kFormats[i].gstFormat;
    }
    GstCaps* caps = gst_video_make_raw_caps(formats, G_N_ELEMENTS(formats));
    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);

    gst_element_class_set_static_metadata(
        elementClass, "Video stabiliser", "Filter/Effect/Video",
        "Stabilises shaky video frame by frame with no added latency", "Jitterquell developers");

    transClass->passthrough_on_same_caps = FALSE;
    transClass->transform_ip_on_passthrough = FALSE;
    transClass->start = start;
    transClass->stop = stop;
    transClass->sink_event = sinkEvent;
    transClass->transform = transform;
    transClass->prepare_output_buffer = prepareOutputBuffer;
    filterClass->set_info = setInfo;
    filterClass->transform_frame = transformFrame;
}

static void gst_jitterquell_init(GstJitterquell* self) {
    self->state = new JitterquellState;
    // The element starts from the settings measured as best, not the library's bare ones.
    self->state->stabiliser.init(qv::quell::recommendedParams());
}

static gboolean plugin_init(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(jitterquell_debug, "jitterquell", 0, "video stabiliser");
    return gst_element_register(plugin, "jitterquell", GST_RANK_NONE, GST_TYPE_JITTERQUELL);
}

// GST_PLUGIN_DEFINE names the package through this macro.
#define PACKAGE "jitterquell"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, jitterquell,
                  "Real-time video stabilisation with no added latency", plugin_init, JQ_VERSION,
                  "MIT/X11", "Jitterquell", "Jitterquell")
