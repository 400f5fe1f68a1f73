// The jitterquell element in GstHarness: negotiation of every format, the output bytes against
// the library's own for the same frames (tight and padded), properties, pass-through, resets,
// bus messages, bad buffers, and a property changed from another thread while frames flow.
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gst/base/gstbasetransform.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include "Frame.h"
#include "GstTestSupport.h"
#include "JitterquellOpenCv.h"
#include "JitterquellParamTable.h"

namespace {

using qv::gsttest::FormatCase;
using qv::quell::Fourcc;
using qv::quell::Frame;
using qv::quell::JitterquellOpenCv;

// Camera shake of the test clips, pixels per frame.
const int kShakeX[] = {0, 3, -2, 4, -3, 1, 5, -4, 2, -1, 3, -5};
const int kShakeY[] = {0, -2, 3, -1, 4, -3, 2, 1, -4, 3, -2, 2};
constexpr int kShakeFrames = 12;
constexpr int kMargin = 8;  // scene pixels around the view, more than the largest shake

class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qv::gsttest::initGstreamer(JQ_GST_PLUGIN_DIR, JQ_GST_REGISTRY, "");
        qv::gsttest::makeCriticalsFatal();
    }
};

// The error message waiting on a bus, or empty text: "source: message | debug", where the
// source is "jitterquell" when the element posted it and the debug text has no code location.
std::string popError(GstBus* bus) {
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    if (m == nullptr) {
        return "";
    }
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(m, &error, &debug);
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(m)));
    std::string details = debug != nullptr ? debug : "";
    const size_t newline = details.find('\n');
    details = newline == std::string::npos ? "" : details.substr(newline + 1);
    std::string text =
        std::string(GST_OBJECT_NAME(factory)) + ": " + error->message + " | " + details;
    g_error_free(error);
    g_free(debug);
    gst_message_unref(m);
    return text;
}

// A harness around one jitterquell element with a bus of its own.
class Harness {
public:
    Harness() : h_(gst_harness_new("jitterquell")), bus_(gst_bus_new()) {
        gst_element_set_bus(h_->element, bus_);
    }
    ~Harness() {
        gst_element_set_bus(h_->element, nullptr);
        gst_object_unref(bus_);
        gst_harness_teardown(h_);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    GstHarness* get() const { return h_; }
    GstElement* element() const { return h_->element; }
    GstBus* bus() const { return bus_; }

    void setCaps(const char* format, int w, int h) {
        const std::string caps = std::string("video/x-raw,format=") + format +
                                 ",width=" + std::to_string(w) + ",height=" + std::to_string(h) +
                                 ",framerate=30/1";
        gst_harness_set_src_caps_str(h_, caps.c_str());
        gst_video_info_set_format(&info_, gst_video_format_from_string(format), w, h);
    }
    const GstVideoInfo& info() const { return info_; }

    // Pushes the tight picture in GStreamer's default layout; the flow result.
    GstFlowReturn push(Fourcc fourcc, const std::vector<uint8_t>& tight, int index,
                       GstBufferFlags flags = static_cast<GstBufferFlags>(0)) {
        GstBuffer* buffer = qv::gsttest::bufferOf(info_, fourcc, tight);
        GST_BUFFER_FLAG_SET(buffer, flags);
        GST_BUFFER_PTS(buffer) = index * (GST_SECOND / 30);
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
        return gst_harness_push(h_, buffer);
    }
    // Pulls the next output and returns its picture in tight layout.
    std::vector<uint8_t> pull(Fourcc fourcc) {
        GstBuffer* out = gst_harness_pull(h_);
        if (out == nullptr) {
            return {};
        }
        std::vector<uint8_t> tight = qv::gsttest::tightOf(info_, fourcc, out);
        gst_buffer_unref(out);
        return tight;
    }

private:
    GstHarness* h_;
    GstBus* bus_;
    GstVideoInfo info_{};
};

// The shaky clip of one format and size, and what the library makes of it when its host
// keeps one destination frame that starts as the first picture.
struct Clip {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::vector<uint8_t>> expected;
    int moved{0};  // frames the library moved (non-zero applied offset)
};

Clip makeClip(Fourcc fourcc, int w, int h, int count = kShakeFrames,
              const qv::quell::JitterquellParams& params = qv::quell::recommendedParams()) {
    const cv::Mat view = qv::gsttest::scene(std::max(w, h) + 2 * kMargin + 8, 7);
    Clip clip;
    JitterquellOpenCv reference;
    reference.init(params);
    Frame dst;
    for (int i = 0; i < count; ++i) {
        clip.frames.push_back(qv::gsttest::tightPicture(fourcc, w, h, view,
                                                        kMargin + kShakeX[i % kShakeFrames],
                                                        kMargin + kShakeY[i % kShakeFrames]));
        const std::vector<uint8_t>& bytes = clip.frames.back();
        Frame src(w, h, fourcc, static_cast<uint32_t>(bytes.size()), bytes.data());
        if (i == 0) {
            dst = src;
        }
        EXPECT_TRUE(reference.stabilise(src, dst));
        float dx = 0.0f;
        float dy = 0.0f;
        float da = 0.0f;
        reference.getOffsets(dx, dy, da);
        clip.moved += (std::fabs(dx) >= 1.0f || std::fabs(dy) >= 1.0f) ? 1 : 0;
        clip.expected.emplace_back(dst.data, dst.data + dst.size);
    }
    return clip;
}

struct SizeCase {
    FormatCase format;
    int width;
    int height;
};

std::string sizeCaseName(const ::testing::TestParamInfo<SizeCase>& info) {
    return std::string(info.param.format.gstName) + "_" + std::to_string(info.param.width) + "x" +
           std::to_string(info.param.height);
}

std::vector<SizeCase> sizeCases() {
    std::vector<SizeCase> cases;
    for (const FormatCase& f : qv::gsttest::formatCases()) {
        cases.push_back({f, 160, 120});  // GStreamer's rows equal the library's: read in place
        cases.push_back({f, 162, 122});  // rows rounded up to 4 bytes: packed and unpacked
        const qv::quell::FormatInfo* info = qv::quell::formatInfo(f.fourcc);
        if (info->chromaShiftX == 0 && info->chromaShiftY == 0) {
            cases.push_back({f, 161, 121});  // odd sizes of formats without subsampling
        }
    }
    return cases;
}

class ElementOutput : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ElementOutput, EqualsTheLibrarysOutputForTheSameFrames) {
    const SizeCase& c = GetParam();
    const Clip clip = makeClip(c.format.fourcc, c.width, c.height);
    ASSERT_GE(clip.moved, 3) << "the clip must make the library move frames";

    Harness h;
    h.setCaps(c.format.gstName, c.width, c.height);
    // Some outputs are held on to, as a sink holds its last frame: the element then writes
    // into another pool buffer, whose stale picture must not show in the border.
    std::vector<GstBuffer*> held;
    for (int i = 0; i < kShakeFrames; ++i) {
        ASSERT_EQ(h.push(c.format.fourcc, clip.frames[i], i), GST_FLOW_OK) << popError(h.bus());
        GstBuffer* out = gst_harness_pull(h.get());
        ASSERT_NE(out, nullptr);
        const std::vector<uint8_t> picture = qv::gsttest::tightOf(h.info(), c.format.fourcc, out);
        if (i % 4 >= 2) {
            held.push_back(out);
        } else {
            gst_buffer_unref(out);
        }
        ASSERT_EQ(picture.size(), clip.expected[i].size());
        ASSERT_TRUE(picture == clip.expected[i]) << "frame " << i;
    }
    for (GstBuffer* b : held) {
        gst_buffer_unref(b);
    }
    EXPECT_EQ(popError(h.bus()), "");
    GstCaps* caps = gst_pad_get_current_caps(h.get()->sinkpad);
    GstCaps* inCaps = gst_pad_get_current_caps(h.get()->srcpad);
    EXPECT_TRUE(gst_caps_is_equal(caps, inCaps)) << "output caps equal input caps";
    gst_caps_unref(caps);
    gst_caps_unref(inCaps);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, ElementOutput, ::testing::ValuesIn(sizeCases()),
                         sizeCaseName);

struct OddCase {
    const char* format;
    int width;
    int height;
    const char* needs;  // empty when the size is accepted
};

class OddSizes : public ::testing::TestWithParam<OddCase> {};

// Subsampled formats of an odd size are refused at negotiation with a message naming the
// format and the size; the other direction of a 4:2:2 format and unsubsampled ones pass.
TEST_P(OddSizes, AreRefusedWhereChromaIsSubsampled) {
    const OddCase& c = GetParam();
    Fourcc fourcc = qv::quell::NV12;
    for (const FormatCase& f : qv::gsttest::formatCases()) {
        if (std::string(f.gstName) == c.format) {
            fourcc = f.fourcc;
        }
    }
    Harness h;
    h.setCaps(c.format, c.width, c.height);
    const std::vector<uint8_t> picture =
        qv::gsttest::tightPicture(fourcc, c.width, c.height, qv::gsttest::scene(200, 3), 0, 0);
    const GstFlowReturn flow = h.push(fourcc, picture, 0);
    if (std::string(c.needs).empty()) {
        EXPECT_EQ(flow, GST_FLOW_OK);
        EXPECT_EQ(h.pull(fourcc), picture);  // the first frame is passed on as it is
        EXPECT_EQ(popError(h.bus()), "");
        return;
    }
    EXPECT_EQ(flow, GST_FLOW_NOT_NEGOTIATED);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_EQ(popError(h.bus()), std::string("jitterquell: ") + c.format + " video of " + size +
                                     " cannot be stabilised: " + c.format + " needs an even " +
                                     c.needs + " | ");
    EXPECT_EQ(gst_harness_buffers_in_queue(h.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, OddSizes,
                         ::testing::Values(OddCase{"I420", 161, 120, "width and height"},
                                           OddCase{"I420", 160, 121, "width and height"},
                                           OddCase{"NV12", 161, 121, "width and height"},
                                           OddCase{"YV12", 160, 121, "width and height"},
                                           OddCase{"NV21", 161, 120, "width and height"},
                                           OddCase{"YUY2", 161, 120, "width"},
                                           OddCase{"UYVY", 161, 120, "width"},
                                           OddCase{"YUY2", 160, 121, ""},
                                           OddCase{"GRAY8", 161, 121, ""},
                                           OddCase{"v308", 161, 121, ""}),
                         [](const ::testing::TestParamInfo<OddCase>& info) {
                             return std::string(info.param.format) + "_" +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// Every library parameter the element offers, with its property name.
struct PropertyCase {
    const char* name;
    qv::quell::JitterquellParam id;
};

const PropertyCase kProperties[] = {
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

// Warnings that GLib logs while a property is set.
std::vector<std::string>* gWarnings = nullptr;

void recordWarning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (gWarnings != nullptr) {
        gWarnings->push_back(message);
    }
}

double propertyAsDouble(GstElement* e, const char* name) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, pspec->value_type);
    g_object_get_property(G_OBJECT(e), name, &v);
    double d = 0.0;
    if (G_VALUE_HOLDS_INT(&v)) {
        d = g_value_get_int(&v);
    } else if (G_VALUE_HOLDS_FLOAT(&v)) {
        d = g_value_get_float(&v);
    } else {
        d = g_value_get_boolean(&v) ? 1.0 : 0.0;
    }
    g_value_unset(&v);
    return d;
}

void setPropertyFromDouble(GstElement* e, const char* name, double d) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, pspec->value_type);
    if (G_VALUE_HOLDS_INT(&v)) {
        g_value_set_int(&v, static_cast<gint>(d));
    } else if (G_VALUE_HOLDS_FLOAT(&v)) {
        g_value_set_float(&v, static_cast<gfloat>(d));
    } else {
        g_value_set_boolean(&v, d != 0.0);
    }
    g_object_set_property(G_OBJECT(e), name, &v);
    g_value_unset(&v);
}

// The properties carry the table's ranges and recommended defaults with a sentence each, the
// library holds the values they set, and GLib refuses values outside the range unchanged.
TEST(ElementProperties, MapOntoTheLibrarysParameters) {
    GstElement* e = gst_element_factory_make("jitterquell", nullptr);
    ASSERT_NE(e, nullptr);
    std::vector<std::string> warnings;
    gWarnings = &warnings;
    const guint handler =
        g_log_set_handler("GLib-GObject", G_LOG_LEVEL_WARNING, recordWarning, nullptr);
    for (const PropertyCase& p : kProperties) {
        SCOPED_TRACE(p.name);
        const qv::quell::ParamInfo* info = qv::quell::paramInfo(p.id);
        GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), p.name);
        ASSERT_NE(pspec, nullptr);
        EXPECT_TRUE((pspec->flags & GST_PARAM_MUTABLE_PLAYING) != 0);
        EXPECT_NE(std::string(g_param_spec_get_blurb(pspec)).find(info->description),
                  std::string::npos);
        EXPECT_EQ(propertyAsDouble(e, p.name), static_cast<float>(info->recommendedValue));

        double low = info->minValue;
        double high = info->maxValue;
        if (G_IS_PARAM_SPEC_INT(pspec)) {
            EXPECT_EQ(G_PARAM_SPEC_INT(pspec)->minimum, static_cast<gint>(low));
            EXPECT_EQ(G_PARAM_SPEC_INT(pspec)->maximum, static_cast<gint>(high));
        } else if (G_IS_PARAM_SPEC_FLOAT(pspec)) {
            EXPECT_EQ(G_PARAM_SPEC_FLOAT(pspec)->minimum, static_cast<gfloat>(low));
            EXPECT_EQ(G_PARAM_SPEC_FLOAT(pspec)->maximum, static_cast<gfloat>(high));
        }
        // Round trips at both ends of the range, seen by the library too.
        for (double value : {high, low}) {
            setPropertyFromDouble(e, p.name, value);
            EXPECT_EQ(propertyAsDouble(e, p.name), static_cast<float>(value));
        }
        // Outside the range (where the type can hold such a value): refused, unchanged.
        if (G_IS_PARAM_SPEC_INT(pspec) && high < G_MAXINT) {
            warnings.clear();
            g_object_set(e, p.name, static_cast<gint>(high) + 1, nullptr);
            EXPECT_EQ(propertyAsDouble(e, p.name), static_cast<float>(low));
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("out of range"), std::string::npos) << warnings[0];
        } else if (G_IS_PARAM_SPEC_FLOAT(pspec) && high < G_MAXFLOAT) {
            warnings.clear();
            g_object_set(e, p.name, static_cast<gfloat>(high + 0.5), nullptr);
            EXPECT_EQ(propertyAsDouble(e, p.name), static_cast<float>(low));
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("out of range"), std::string::npos) << warnings[0];
        }
    }
    g_log_remove_handler("GLib-GObject", handler);
    gWarnings = nullptr;

    GParamSpec* post = g_object_class_find_property(G_OBJECT_GET_CLASS(e), "post-messages");
    ASSERT_NE(post, nullptr);
    EXPECT_FALSE(G_PARAM_SPEC_BOOLEAN(post)->default_value);
    gst_object_unref(e);
}

TEST(ElementMetadata, NamesTheClassificationAndVersion) {
    GstElementFactory* factory = gst_element_factory_find("jitterquell");
    ASSERT_NE(factory, nullptr);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS),
                 "Filter/Effect/Video");
    GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(gst_plugin_get_version(plugin), JitterquellOpenCv::getVersion());
    gst_object_unref(plugin);
    gst_object_unref(factory);
}

// enable=false hands the very input buffer on: no copy, not a byte changed.
TEST(ElementPassThrough, HandsTheInputBufferOnUntouched) {
    Harness h;
    g_object_set(h.element(), "enable", FALSE, nullptr);
    EXPECT_TRUE(gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(h.element())));
    h.setCaps("NV12", 160, 120);
    const Clip clip = makeClip(qv::quell::NV12, 160, 120);
    for (int i = 0; i < 4; ++i) {
        GstBuffer* in = qv::gsttest::bufferOf(h.info(), qv::quell::NV12, clip.frames[i]);
        gst_buffer_ref(in);
        ASSERT_EQ(gst_harness_push(h.get(), in), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h.get());
        EXPECT_EQ(out, in);
        EXPECT_EQ(qv::gsttest::tightOf(h.info(), qv::quell::NV12, out), clip.frames[i]);
        gst_buffer_unref(out);
        gst_buffer_unref(in);
    }
    g_object_set(h.element(), "enable", TRUE, nullptr);
    EXPECT_FALSE(gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(h.element())));
}

// What the library gives for the clip's frames from `first` on, started afresh there.
std::vector<std::vector<uint8_t>> freshFrom(const Clip& clip, int first, int w, int h,
                                            Fourcc fourcc) {
    std::vector<std::vector<uint8_t>> expected;
    JitterquellOpenCv reference;
    reference.init(qv::quell::recommendedParams());
    Frame dst;
    for (size_t i = first; i < clip.frames.size(); ++i) {
        Frame src(w, h, fourcc, clip.frames[i].size(), clip.frames[i].data());
        if (static_cast<int>(i) == first) {
            dst = src;
        }
        reference.stabilise(src, dst);
        expected.emplace_back(dst.data, dst.data + dst.size);
    }
    return expected;
}

// What interrupts a stream: a flush (as a seek makes), a buffer marked as a discontinuity,
// and stabilisation switched off and on again.
enum class Break { Flush, Discontinuity, Reenabled };

class ElementRestart : public ::testing::TestWithParam<Break> {};

// After the break the frames come out as a new stabiliser makes them, not as one that goes on.
TEST_P(ElementRestart, StartsTheStabiliserAfresh) {
    const Clip clip = makeClip(qv::quell::YU12, 160, 120);
    Harness h;
    h.setCaps("I420", 160, 120);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(h.push(qv::quell::YU12, clip.frames[i], i), GST_FLOW_OK);
        ASSERT_EQ(h.pull(qv::quell::YU12), clip.expected[i]);
    }
    int first = 6;
    GstBufferFlags flags = static_cast<GstBufferFlags>(0);
    switch (GetParam()) {
        case Break::Flush: {
            ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_start()));
            ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_stop(TRUE)));
            GstSegment segment;
            gst_segment_init(&segment, GST_FORMAT_TIME);
            ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_segment(&segment)));
            break;
        }
        case Break::Discontinuity:
            flags = GST_BUFFER_FLAG_DISCONT;
            break;
        case Break::Reenabled:
            g_object_set(h.element(), "enable", FALSE, nullptr);
            ASSERT_EQ(h.push(qv::quell::YU12, clip.frames[6], 6), GST_FLOW_OK);
            ASSERT_EQ(h.pull(qv::quell::YU12), clip.frames[6]);
            g_object_set(h.element(), "enable", TRUE, nullptr);
            first = 7;
            break;
    }
    const std::vector<std::vector<uint8_t>> fresh =
        freshFrom(clip, first, 160, 120, qv::quell::YU12);
    int differ = 0;
    for (int i = first; i < kShakeFrames; ++i) {
        ASSERT_EQ(h.push(qv::quell::YU12, clip.frames[i], i, i == first ? flags : GstBufferFlags{}),
                  GST_FLOW_OK);
        const std::vector<uint8_t> out = h.pull(qv::quell::YU12);
        EXPECT_TRUE(out == fresh[i - first]) << "frame " << i;
        differ += out != clip.expected[i] ? 1 : 0;
    }
    EXPECT_GT(differ, 0) << "a continuing stabiliser would give other frames";
}

std::string breakName(const ::testing::TestParamInfo<Break>& info) {
    switch (info.param) {
        case Break::Flush:
            return "Flush";
        case Break::Discontinuity:
            return "Discontinuity";
        case Break::Reenabled:
            return "Reenabled";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Breaks, ElementRestart,
                         ::testing::Values(Break::Flush, Break::Discontinuity, Break::Reenabled),
                         breakName);

// New caps of another size start afresh as well.
TEST(ElementRestartOnCaps, NewSizeStartsAfresh) {
    const Clip clip = makeClip(qv::quell::YU12, 160, 120);
    Harness h;
    h.setCaps("I420", 160, 120);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(h.push(qv::quell::YU12, clip.frames[i], i), GST_FLOW_OK);
        ASSERT_EQ(h.pull(qv::quell::YU12), clip.expected[i]);
    }
    const Clip small = makeClip(qv::quell::YU12, 128, 96);
    h.setCaps("I420", 128, 96);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(h.push(qv::quell::YU12, small.frames[i], i), GST_FLOW_OK);
        EXPECT_TRUE(h.pull(qv::quell::YU12) == small.expected[i]) << "frame " << i;
    }
}

// With post-messages every frame posts "jitterquell" with its timestamp and the offsets the
// library published for it.
TEST(ElementMessages, CarryTheLibrarysOffsetsForEveryFrame) {
    Harness h;
    g_object_set(h.element(), "post-messages", TRUE, nullptr);
    h.setCaps("GRAY8", 160, 120);
    const cv::Mat view = qv::gsttest::scene(200, 7);
    JitterquellOpenCv reference;
    reference.init(qv::quell::recommendedParams());
    Frame dst;
    for (int i = 0; i < kShakeFrames; ++i) {
        const std::vector<uint8_t> picture = qv::gsttest::tightPicture(
            qv::quell::GRAY, 160, 120, view, kMargin + kShakeX[i], kMargin + kShakeY[i]);
        Frame src(160, 120, qv::quell::GRAY, picture.size(), picture.data());
        if (i == 0) {
            dst = src;
        }
        reference.stabilise(src, dst);
        float dx = 0.0f;
        float dy = 0.0f;
        float da = 0.0f;
        reference.getOffsets(dx, dy, da);

        ASSERT_EQ(h.push(qv::quell::GRAY, picture, i), GST_FLOW_OK);
        gst_buffer_unref(gst_harness_pull(h.get()));
        GstMessage* m = gst_bus_pop_filtered(h.bus(), GST_MESSAGE_ELEMENT);
        ASSERT_NE(m, nullptr) << "frame " << i;
        const GstStructure* s = gst_message_get_structure(m);
        EXPECT_STREQ(gst_structure_get_name(s), "jitterquell");
        EXPECT_EQ(GST_MESSAGE_SRC(m), GST_OBJECT(h.element()));
        guint64 timestamp = 0;
        double mdx = 0.0;
        double mdy = 0.0;
        double angle = 0.0;
        gint micros = -1;
        EXPECT_TRUE(gst_structure_get_uint64(s, "timestamp", &timestamp));
        EXPECT_TRUE(gst_structure_get_double(s, "dx", &mdx));
        EXPECT_TRUE(gst_structure_get_double(s, "dy", &mdy));
        EXPECT_TRUE(gst_structure_get_double(s, "angle", &angle));
        EXPECT_TRUE(gst_structure_get_int(s, "processing-time-us", &micros));
        EXPECT_EQ(timestamp, static_cast<guint64>(i * (GST_SECOND / 30)));
        EXPECT_EQ(mdx, static_cast<double>(dx));
        EXPECT_EQ(mdy, static_cast<double>(dy));
        EXPECT_EQ(angle, static_cast<double>(da));
        EXPECT_GE(micros, 0);
        gst_message_unref(m);
    }
    EXPECT_EQ(gst_bus_pop_filtered(h.bus(), GST_MESSAGE_ELEMENT), nullptr);
}

// The running and stream time in a message are the segment's own conversions of the
// timestamp when the segment is in time. A segment in bytes (what filesrc and appsrc give) has
// no clock times to convert to: both are GST_CLOCK_TIME_NONE, and no GStreamer assertion fails.
class ElementMessageTimes : public ::testing::TestWithParam<GstFormat> {};

TEST_P(ElementMessageTimes, FollowTheSegmentsFormat) {
    Harness h;
    g_object_set(h.element(), "post-messages", TRUE, nullptr);
    h.setCaps("GRAY8", 64, 48);
    GstSegment segment;
    gst_segment_init(&segment, GetParam());
    const bool time = GetParam() == GST_FORMAT_TIME;
    if (time) {
        segment.base = 5 * GST_SECOND;  // running time that earlier segments took
        segment.time = 2 * GST_SECOND;  // stream time at the segment's start
    }
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_segment(&segment)));
    const std::vector<uint8_t> picture(64 * 48, 128);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(h.push(qv::quell::GRAY, picture, i), GST_FLOW_OK) << popError(h.bus());
        gst_buffer_unref(gst_harness_pull(h.get()));
        GstMessage* m = gst_bus_pop_filtered(h.bus(), GST_MESSAGE_ELEMENT);
        ASSERT_NE(m, nullptr) << "frame " << i;
        const GstStructure* st = gst_message_get_structure(m);
        const guint64 pts = i * (GST_SECOND / 30);
        guint64 timestamp = 0;
        guint64 streamTime = 0;
        guint64 runningTime = 0;
        EXPECT_TRUE(gst_structure_get_uint64(st, "timestamp", &timestamp));
        EXPECT_TRUE(gst_structure_get_uint64(st, "stream-time", &streamTime));
        EXPECT_TRUE(gst_structure_get_uint64(st, "running-time", &runningTime));
        EXPECT_EQ(timestamp, pts);
        EXPECT_EQ(streamTime, time ? 2 * GST_SECOND + pts : GST_CLOCK_TIME_NONE);
        EXPECT_EQ(runningTime, time ? 5 * GST_SECOND + pts : GST_CLOCK_TIME_NONE);
        gst_message_unref(m);
    }
}

INSTANTIATE_TEST_SUITE_P(Segments, ElementMessageTimes,
                         ::testing::Values(GST_FORMAT_TIME, GST_FORMAT_BYTES, GST_FORMAT_DEFAULT),
                         [](const ::testing::TestParamInfo<GstFormat>& info) {
                             // Named here: the names are made before GStreamer starts.
                             return std::string(info.param == GST_FORMAT_TIME    ? "Time"
                                                : info.param == GST_FORMAT_BYTES ? "Bytes"
                                                                                 : "Default");
                         });

// A buffer whose video meta lays the planes out as an upstream element may: rows `extra` bytes
// longer than the plane's (shorter when negative), stored bottom-up (negative strides), the
// planes after the first in a second memory, and the buffer cut `trim` bytes short.
struct MetaLayout {
    const char* name;
    int extra;
    bool bottomUp;
    bool twoMemories;
    size_t trim;
    int badPlane;   // the plane the element must refuse, or -1
    size_t memory;  // bytes of the memory that holds it
};

GstBuffer* metaBuffer(const GstVideoInfo& info, Fourcc fourcc, const std::vector<uint8_t>& tight,
                      const MetaLayout& l) {
    const qv::quell::FrameLayout layout =
        qv::quell::frameLayout(fourcc, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    gsize offsets[GST_VIDEO_MAX_PLANES] = {};
    gint strides[GST_VIDEO_MAX_PLANES] = {};
    std::vector<uint8_t> bytes;
    size_t split = 0;
    for (int p = 0; p < layout.planeCount; ++p) {
        const qv::quell::PlaneLayout& pl = layout.planes[p];
        const size_t start = bytes.size();
        if (p == 1) {
            split = start;
        }
        const int step = static_cast<int>(pl.rowBytes) + l.extra;
        bytes.resize(start + (pl.rows - 1) * static_cast<size_t>(std::abs(step)) + pl.rowBytes,
                     0xEE);
        for (uint32_t y = 0; y < pl.rows; ++y) {
            // Bottom-up, row y is stored y rows above the last.
            const size_t row = l.bottomUp ? pl.rows - 1 - y : y;
            std::memcpy(bytes.data() + start + row * std::abs(step),
                        tight.data() + pl.offset + uint64_t{y} * pl.rowBytes, pl.rowBytes);
        }
        offsets[p] = l.bottomUp ? start + (pl.rows - 1) * std::abs(step) : start;
        strides[p] = l.bottomUp ? -std::abs(step) : step;
    }
    bytes.resize(bytes.size() - l.trim);
    const auto wrap = [&](size_t from, size_t to) {
        return gst_buffer_new_memdup(bytes.data() + from, to - from);
    };
    GstBuffer* buffer = l.twoMemories && split > 0
                            ? gst_buffer_append(wrap(0, split), wrap(split, bytes.size()))
                            : wrap(0, bytes.size());
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info),
                                   GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                                   layout.planeCount, offsets, strides);
    return buffer;
}

class ElementMetaLayouts : public ::testing::TestWithParam<MetaLayout> {};

// Planes wherever a video meta puts them give the library's output for the same frames, byte
// for byte. A meta whose planes do not lie whole inside their memory, or whose rows overlap,
// is an error naming the plane, with nothing read past the buffer and nothing passed on.
TEST_P(ElementMetaLayouts, AreReadThroughTheMetaOrRefused) {
    const MetaLayout& l = GetParam();
    const Clip clip = makeClip(qv::quell::YU12, 160, 120);
    Harness h;
    h.setCaps("I420", 160, 120);
    for (int i = 0; i < (l.badPlane < 0 ? kShakeFrames : 1); ++i) {
        GstBuffer* buffer = metaBuffer(h.info(), qv::quell::YU12, clip.frames[i], l);
        GST_BUFFER_PTS(buffer) = i * (GST_SECOND / 30);
        const GstFlowReturn flow = gst_harness_push(h.get(), buffer);
        if (l.badPlane >= 0) {
            EXPECT_EQ(flow, GST_FLOW_ERROR);
            EXPECT_EQ(gst_harness_buffers_in_queue(h.get()), 0u);
            const std::string rows = l.badPlane == 0 ? "120 rows of 160" : "60 rows of 80";
            const std::string apart =
                std::to_string(((l.badPlane == 0 ? 160 : 80) + l.extra) * (l.bottomUp ? -1 : 1));
            EXPECT_EQ(
                popError(h.bus()),
                "jitterquell: Input buffer does not hold a whole video frame. | plane " +
                    std::to_string(l.badPlane) + " of I420 160x120: " +
                    (l.extra < 0 ? "rows of 160 bytes only 159 bytes apart overlap"
                                 : rows + " bytes, " + apart + " bytes apart, run outside the " +
                                       std::to_string(l.memory) + " bytes of their memory"));
            return;
        }
        ASSERT_EQ(flow, GST_FLOW_OK) << popError(h.bus());
        EXPECT_TRUE(h.pull(qv::quell::YU12) == clip.expected[i]) << "frame " << i;
    }
    EXPECT_EQ(popError(h.bus()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ElementMetaLayouts,
    ::testing::Values(MetaLayout{"PaddedRows", 24, false, false, 0, -1, 0},
                      MetaLayout{"BottomUp", 0, true, false, 0, -1, 0},
                      MetaLayout{"PaddedBottomUp", 8, true, false, 0, -1, 0},
                      MetaLayout{"TwoMemories", 4, false, true, 0, -1, 0},
                      MetaLayout{"LastRowCutShort", 0, false, false, 1, 2, 28799},
                      // The chroma planes, 60 rows 96 bytes apart, in a memory of their own.
                      MetaLayout{"PaddedLastRowCutShort", 16, false, true, 1, 2, 11487},
                      MetaLayout{"OverlappingRows", -1, false, false, 0, 0, 0},
                      MetaLayout{"BottomUpCutShort", 0, true, true, 1, 2, 9599}),
    [](const ::testing::TestParamInfo<MetaLayout>& info) { return std::string(info.param.name); });

// A buffer shorter than its caps say is an error naming the element; nothing goes downstream.
TEST(ElementBadInput, ShortBufferIsAnErrorNotGarbage) {
    Harness h;
    h.setCaps("NV12", 160, 120);
    GstBuffer* shortBuffer = gst_buffer_new_allocate(nullptr, 160 * 120, nullptr);
    gst_buffer_memset(shortBuffer, 0, 0x55, 160 * 120);
    EXPECT_EQ(gst_harness_push(h.get(), shortBuffer), GST_FLOW_ERROR);
    EXPECT_EQ(gst_harness_buffers_in_queue(h.get()), 0u);
    EXPECT_EQ(popError(h.bus()),
              "jitterquell: Input buffer does not hold a whole video frame. | buffer of 19200 "
              "bytes cannot be read as NV12 160x120 (28800 bytes)");
}

// A bad buffer between good frames changes nothing: the frames after it come out as if it had
// never been pushed, the border showing the last good output (which the element writes into
// again when downstream has let it go).
class ElementBadBufferMidStream : public ::testing::TestWithParam<bool> {};

TEST_P(ElementBadBufferMidStream, LeavesTheStreamAsItWas) {
    const bool shortBuffer = GetParam();
    const Clip clip = makeClip(qv::quell::YU12, 160, 120);
    Harness h;
    h.setCaps("I420", 160, 120);
    for (int i = 0; i < kShakeFrames; ++i) {
        if (i == 6) {
            GstBuffer* bad = shortBuffer
                                 ? gst_buffer_new_allocate(nullptr, 160 * 120, nullptr)
                                 : metaBuffer(h.info(), qv::quell::YU12, clip.frames[i],
                                              MetaLayout{"CutShort", 0, false, false, 1, 2, 28799});
            EXPECT_EQ(gst_harness_push(h.get(), bad), GST_FLOW_ERROR);
            EXPECT_NE(popError(h.bus()), "");
        }
        ASSERT_EQ(h.push(qv::quell::YU12, clip.frames[i], i), GST_FLOW_OK) << popError(h.bus());
        EXPECT_TRUE(h.pull(qv::quell::YU12) == clip.expected[i]) << "frame " << i;
    }
    EXPECT_EQ(popError(h.bus()), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ElementBadBufferMidStream, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ShortBuffer" : "PlaneOutsideMemory");
                         });

// A frame the stabiliser refuses (narrower than the scale factor for type 2) is an error
// naming the element and the reason; nothing goes downstream.
TEST(ElementBadInput, RefusedFrameIsAnError) {
    Harness h;
    g_object_set(h.element(), "scale-factor", 8, nullptr);
    h.setCaps("GRAY8", 6, 6);
    const std::vector<uint8_t> picture(36, 128);
    EXPECT_EQ(h.push(qv::quell::GRAY, picture, 0), GST_FLOW_ERROR);
    EXPECT_EQ(gst_harness_buffers_in_queue(h.get()), 0u);
    EXPECT_EQ(popError(h.bus()),
              "jitterquell: The stabiliser refused a frame. | GRAY8 6x6 frame refused: for types "
              "1 and 2 the picture must be at least scale-factor pixels wide and high");
}

// What makes a buffer fail: a frame the stabiliser refuses, a buffer shorter than its caps.
enum class Failure { RefusedFrame, ShortBuffer };

class ElementErrors : public ::testing::TestWithParam<Failure> {
protected:
    void setUp(Harness& h) const {
        if (GetParam() == Failure::RefusedFrame) {
            g_object_set(h.element(), "scale-factor", 8, nullptr);
            h.setCaps("GRAY8", 6, 6);
        } else {
            h.setCaps("NV12", 160, 120);
        }
    }
    GstFlowReturn pushBad(Harness& h, int index) const {
        if (GetParam() == Failure::RefusedFrame) {
            return h.push(qv::quell::GRAY, std::vector<uint8_t>(36, 128), index);
        }
        GstBuffer* shortBuffer = gst_buffer_new_allocate(nullptr, 160 * 120, nullptr);
        gst_buffer_memset(shortBuffer, 0, 0x55, 160 * 120);
        return gst_harness_push(h.get(), shortBuffer);
    }
    static int errorsOnTheBus(GstBus* bus) {
        int count = 0;
        while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            ++count;
            gst_message_unref(m);
        }
        return count;
    }
};

// A source that goes on pushing after a failure gets GST_FLOW_ERROR for every buffer but one
// error message on the bus for the stream; a new stream that fails posts its own.
TEST_P(ElementErrors, ArePostedOncePerStream) {
    Harness h;
    setUp(h);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pushBad(h, i), GST_FLOW_ERROR) << "buffer " << i;
    }
    EXPECT_EQ(gst_harness_buffers_in_queue(h.get()), 0u);
    EXPECT_EQ(errorsOnTheBus(h.bus()), 1);

    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_stream_start("second")));
    setUp(h);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pushBad(h, i), GST_FLOW_ERROR) << "buffer " << i << " of the second stream";
    }
    EXPECT_EQ(errorsOnTheBus(h.bus()), 1);
}

INSTANTIATE_TEST_SUITE_P(Failures, ElementErrors,
                         ::testing::Values(Failure::RefusedFrame, Failure::ShortBuffer),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                             return std::string(info.param == Failure::RefusedFrame
                                                    ? "RefusedFrame"
                                                    : "ShortBuffer");
                         });

// const-x changed from another thread while frames flow: each output frame is wholly the
// library's output for one of the two values, never a mix, and both values are seen.
TEST(ElementThreads, PropertyChangeLandsAtAFrameBoundary) {
    constexpr int kFrames = 48;
    constexpr int kShift = 6;
    qv::quell::JitterquellParams params = qv::quell::recommendedParams();
    params.type = qv::quell::TYPE_2D_FFT;
    params.transparentBorder = false;  // each output then depends on its own frame only
    params.xFilterCoeff = 1.0f;
    params.yFilterCoeff = 1.0f;
    const Clip plain = makeClip(qv::quell::GRAY, 160, 120, kFrames, params);
    params.constXOffset = kShift;
    const Clip shifted = makeClip(qv::quell::GRAY, 160, 120, kFrames, params);

    Harness h;
    g_object_set(h.element(), "type", 0, "transparent-border", FALSE, "x-coefficient", 1.0f,
                 "y-coefficient", 1.0f, nullptr);
    h.setCaps("GRAY8", 160, 120);
    std::atomic<int> pushed{0};
    std::atomic<int> seen{-1};
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        int value = 0;
        while (!stop) {
            const int n = pushed.load();
            if (n != seen.load()) {
                value = kShift - value;
                g_object_set(h.element(), "const-x", value, nullptr);
                gint type = -1;
                g_object_get(h.element(), "type", &type, nullptr);
                EXPECT_EQ(type, 0);
                seen = n;
            }
            std::this_thread::yield();
        }
    });
    int asPlain = 0;
    int asShifted = 0;
    for (int i = 0; i < kFrames; ++i) {
        // Every fourth frame waits for the change to land first; the others race with it.
        if (i % 4 == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (seen.load() != pushed.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
        }
        ASSERT_EQ(h.push(qv::quell::GRAY, plain.frames[i], i), GST_FLOW_OK);
        pushed = i + 1;
        const std::vector<uint8_t> out = h.pull(qv::quell::GRAY);
        const bool isPlain = out == plain.expected[i];
        const bool isShifted = out == shifted.expected[i];
        EXPECT_TRUE(isPlain || isShifted) << "frame " << i << " mixes two settings";
        if (isPlain != isShifted) {
            asPlain += isPlain ? 1 : 0;
            asShifted += isShifted ? 1 : 0;
        }
    }
    stop = true;
    changer.join();
    EXPECT_GT(asPlain, 0);
    EXPECT_GT(asShifted, 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new GstEnvironment);
    return RUN_ALL_TESTS();
}
