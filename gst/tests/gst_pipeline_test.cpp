// The jitterquell element in whole pipelines: a shaky sample clip with ground truth through
// decodebin and the element, measured from the written frames alone against the file tool on
// the same clip and format; and a live source that runs in real time with no added latency.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "GroundTruth.h"
#include "GstTestSupport.h"
#include "MotionEstimate.h"
#include "ProgramRun.h"
#include "Quality.h"

namespace {

using qv::tools::Jitter;
using qv::tools::Pose;

constexpr int kWidth = 480;
constexpr int kHeight = 270;
constexpr int kFrames = 90;

class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qv::gsttest::initGstreamer(JQ_GST_PLUGIN_DIR, JQ_GST_REGISTRY, JQ_GST_SYSTEM_PLUGINS);
        qv::gsttest::makeCriticalsFatal();
    }
};

// Every element the pipelines below use is there (the set-up script installs them).
TEST(PipelinePlugins, AreAllFound) {
    for (const char* name :
         {"filesrc", "filesink", "decodebin", "matroskademux", "avdec_ffv1", "videoconvert", "tee",
          "queue", "videotestsrc", "fakesink", "jitterquell"}) {
        GstElementFactory* factory = gst_element_factory_find(name);
        EXPECT_NE(factory, nullptr) << name;
        if (factory != nullptr) {
            gst_object_unref(factory);
        }
    }
}

// Runs a pipeline description to its end; the error text, or empty when it reached EOS.
std::string runToEnd(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        std::string text = error->message;
        g_error_free(error);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return "parse: " + text;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* m = gst_bus_timed_pop_filtered(
        bus, 300 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string result = m == nullptr ? "timed out" : "";
    if (m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        result = std::string(GST_MESSAGE_SRC_NAME(m)) + ": " + e->message;
        g_error_free(e);
    }
    if (m != nullptr) {
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

// The luma of every frame of a raw file written by filesink in GStreamer's layout.
std::vector<cv::Mat> rawLuma(const std::string& path, const char* format) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, gst_video_format_from_string(format), kWidth, kHeight);
    const std::string bytes = qv::testing::slurp(path);
    std::vector<cv::Mat> frames;
    const size_t size = GST_VIDEO_INFO_SIZE(&info);
    for (size_t at = 0; at + size <= bytes.size(); at += size) {
        auto* data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data() + at));
        const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        cv::Mat gray;
        if (GST_VIDEO_INFO_IS_RGB(&info)) {
            cv::cvtColor(cv::Mat(kHeight, kWidth, CV_8UC3, data, stride), gray, cv::COLOR_BGR2GRAY);
        } else {
            gray = cv::Mat(kHeight, kWidth, CV_8UC1, data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0),
                           stride)
                       .clone();
        }
        frames.push_back(gray);
    }
    return frames;
}

// Jitter left in a stabilised clip, measured from its frames only: the motion from each input
// frame to its output frame is estimated by the tools' path estimator and composed with the
// true camera path of the input.
Jitter residualJitter(const std::vector<cv::Mat>& in, const std::vector<cv::Mat>& out,
                      const std::vector<Pose>& truth) {
    std::vector<Pose> stabilised;
    for (size_t i = 0; i < in.size() && i < out.size() && i < truth.size(); ++i) {
        qv::tools::PathEstimator pair;
        pair.add(in[i]);
        pair.add(out[i]);
        const qv::tools::Similarity applied =
            qv::tools::toSimilarity(pair.path()[1], kWidth, kHeight);
        stabilised.push_back(qv::tools::toPose(
            qv::tools::compose(applied, qv::tools::toSimilarity(truth[i], kWidth, kHeight)), kWidth,
            kHeight));
    }
    return qv::tools::pathJitter(stabilised);
}

class PipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new qv::testing::ScratchDir("jq-gst-pipeline");
        clip_ = dir_->path() + "/clip.mkv";
        const qv::testing::ProgramResult r = qv::testing::runProgram(
            JQ_SAMPLE_TOOL,
            clip_ + " --width " + std::to_string(kWidth) + " --height " + std::to_string(kHeight) +
                " --frames " + std::to_string(kFrames) + " --seed 1 --quiet",
            dir_->path());
        ASSERT_EQ(r.status, 0) << r.err;
        truth_ = qv::tools::readTruthCsv(dir_->path() + "/clip.csv");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static qv::testing::ScratchDir* dir_;
    static std::string clip_;
    static std::vector<Pose> truth_;
};

qv::testing::ScratchDir* PipelineTest::dir_ = nullptr;
std::string PipelineTest::clip_;
std::vector<Pose> PipelineTest::truth_;

struct ClipCase {
    const char* gstFormat;   // the format the pipeline converts to before the element
    const char* toolFormat;  // the same format as the file tool names it
};

class ClipPipeline : public PipelineTest, public ::testing::WithParamInterface<ClipCase> {};

// decodebin ! videoconvert ! <format> ! jitterquell ! filesink leaves no more jitter than the
// file tool leaves on the same clip in the same format on its live path (--lookahead 0: no
// frame of the future, as in a pipeline).
TEST_P(ClipPipeline, LeavesNoMoreJitterThanTheFileTool) {
    const ClipCase& c = GetParam();
    const std::string in = dir_->path() + "/in-" + c.gstFormat + ".raw";
    const std::string out = dir_->path() + "/out-" + c.gstFormat + ".raw";
    const std::string pipeline = "filesrc location=" + clip_ +
                                 " ! decodebin ! videoconvert ! video/x-raw,format=" + c.gstFormat +
                                 " ! tee name=t t. ! queue ! filesink location=" + in +
                                 " t. ! queue ! jitterquell ! filesink location=" + out;
    ASSERT_EQ(runToEnd(pipeline), "");
    const std::vector<cv::Mat> inLuma = rawLuma(in, c.gstFormat);
    const std::vector<cv::Mat> outLuma = rawLuma(out, c.gstFormat);
    ASSERT_EQ(inLuma.size(), static_cast<size_t>(kFrames));
    ASSERT_EQ(outLuma.size(), static_cast<size_t>(kFrames));

    const std::string toolOut = dir_->path() + "/tool-" + c.gstFormat + ".mkv";
    const qv::testing::ProgramResult r = qv::testing::runProgram(
        JQ_STABILISE_TOOL,
        clip_ + " " + toolOut + " --format " + c.toolFormat + " --lookahead 0 --quiet",
        dir_->path());
    ASSERT_EQ(r.status, 0) << r.err;

    const Jitter shaky = qv::tools::pathJitter(truth_);
    const Jitter element = residualJitter(inLuma, outLuma, truth_);
    const Jitter tool =
        residualJitter(qv::testing::readGray(clip_), qv::testing::readGray(toolOut), truth_);
    std::printf("%s: jitter in %.3f px/frame, element %.3f, file tool %.3f\n", c.gstFormat,
                shaky.xy, element.xy, tool.xy);
    // The 4:2:0 formats are moved by whole pixels (NV12 by pairs) and never rotated, so they
    // keep more of the shake than the 3-byte formats; each still takes out a good part of it.
    EXPECT_LT(element.xy, 0.7 * shaky.xy);
    // The two runs decode and convert the clip with different libraries (GStreamer's and
    // OpenCV's), so their luma differs by rounding; the estimate of each is good to a few
    // hundredths of a pixel.
    EXPECT_LE(element.xy, tool.xy * 1.1 + 0.05);
}

INSTANTIATE_TEST_SUITE_P(Formats, ClipPipeline,
                         ::testing::Values(ClipCase{"NV12", "NV12"}, ClipCase{"I420", "YU12"},
                                           ClipCase{"BGR", "BGR24"}),
                         [](const ::testing::TestParamInfo<ClipCase>& info) {
                             return std::string(info.param.gstFormat);
                         });

// filesrc of raw frames with post-messages: the segment is in bytes, so the messages carry
// the library's offsets with no running or stream time, and no GStreamer assertion fails
// (criticals abort this program). Every frame posts its message and the stream ends cleanly.
TEST(ByteSegmentPipeline, PostsMessagesWithoutClockTimes) {
    constexpr int kRawFrames = 10;
    constexpr size_t kFrameBytes = 64 * 48 * 3 / 2;  // NV12 64x48
    qv::testing::ScratchDir dir("jq-gst-bytes");
    const std::string path = dir.path() + "/raw.nv12";
    {
        cv::Mat noise(1, static_cast<int>(kRawFrames * kFrameBytes), CV_8UC1);
        cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(noise.data), noise.total());
    }
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("filesrc location=" + path + " blocksize=" + std::to_string(kFrameBytes) +
         " ! video/x-raw,format=NV12,width=64,height=48,framerate=30/1 ! jitterquell "
         "post-messages=true ! fakesink")
            .c_str(),
        &error);
    ASSERT_EQ(error, nullptr) << error->message;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    int messages = 0;
    std::string failure;
    for (bool done = false; !done;) {
        GstMessage* m = gst_bus_timed_pop(bus, 60 * GST_SECOND);
        if (m == nullptr) {
            failure = "timed out";
            break;
        }
        const GstStructure* st = gst_message_get_structure(m);
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
            done = true;
        } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            failure = GST_MESSAGE_SRC_NAME(m);
            done = true;
        } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT &&
                   gst_structure_has_name(st, "jitterquell")) {
            ++messages;
            guint64 streamTime = 0;
            guint64 runningTime = 0;
            double dx = NAN;
            EXPECT_TRUE(gst_structure_get_uint64(st, "stream-time", &streamTime));
            EXPECT_TRUE(gst_structure_get_uint64(st, "running-time", &runningTime));
            EXPECT_TRUE(gst_structure_get_double(st, "dx", &dx));
            EXPECT_EQ(streamTime, GST_CLOCK_TIME_NONE);
            EXPECT_EQ(runningTime, GST_CLOCK_TIME_NONE);
            EXPECT_TRUE(std::isfinite(dx));
        }
        gst_message_unref(m);
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(messages, kRawFrames);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// A live source through the element keeps real time: no frame is dropped for lateness, and a
// latency query through the element answers what upstream answers.
TEST(LivePipeline, RunsInRealTimeWithNoAddedLatency) {
    constexpr int kLiveFrames = 240;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("videotestsrc is-live=true pattern=ball motion=sweep num-buffers=" +
         std::to_string(kLiveFrames) +
         " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! jitterquell "
         "name=jq ! fakesink name=sink sync=true qos=true max-lateness=20000000")
            .c_str(),
        &error);
    ASSERT_EQ(error, nullptr) << error->message;
    GstElement* jq = gst_bin_get_by_name(GST_BIN(pipeline), "jq");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND),
              GST_STATE_CHANGE_SUCCESS);

    // Latency seen downstream of the element against upstream of it.
    GstPad* jqSink = gst_element_get_static_pad(jq, "sink");
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    GstQuery* upstream = gst_query_new_latency();
    GstQuery* through = gst_query_new_latency();
    ASSERT_TRUE(gst_pad_peer_query(jqSink, upstream));
    ASSERT_TRUE(gst_pad_peer_query(sinkPad, through));
    gboolean liveUp = FALSE;
    gboolean liveThrough = FALSE;
    GstClockTime minUp = 0;
    GstClockTime maxUp = 0;
    GstClockTime minThrough = 0;
    GstClockTime maxThrough = 0;
    gst_query_parse_latency(upstream, &liveUp, &minUp, &maxUp);
    gst_query_parse_latency(through, &liveThrough, &minThrough, &maxThrough);
    EXPECT_TRUE(liveUp);
    EXPECT_TRUE(liveThrough);
    EXPECT_GT(minUp, 0u) << "a live source reports its frame time";
    EXPECT_EQ(minThrough, minUp);
    EXPECT_EQ(maxThrough, maxUp);
    gst_query_unref(upstream);
    gst_query_unref(through);
    gst_object_unref(jqSink);
    gst_object_unref(sinkPad);

    GstBus* bus = gst_element_get_bus(pipeline);
    int qosMessages = 0;
    std::string failure;
    for (bool done = false; !done;) {
        GstMessage* m = gst_bus_timed_pop(bus, 60 * GST_SECOND);
        if (m == nullptr) {
            failure = "timed out";
            break;
        }
        switch (GST_MESSAGE_TYPE(m)) {
            case GST_MESSAGE_EOS:
                done = true;
                break;
            case GST_MESSAGE_ERROR:
                failure = GST_MESSAGE_SRC_NAME(m);
                done = true;
                break;
            case GST_MESSAGE_QOS:
                ++qosMessages;
                break;
            default:
                break;
        }
        gst_message_unref(m);
    }
    EXPECT_EQ(failure, "");
    GstStructure* stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    guint64 rendered = 0;
    guint64 dropped = 0;
    ASSERT_TRUE(gst_structure_get_uint64(stats, "rendered", &rendered));
    ASSERT_TRUE(gst_structure_get_uint64(stats, "dropped", &dropped));
    gst_structure_free(stats);
    EXPECT_EQ(rendered, static_cast<guint64>(kLiveFrames));
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(qosMessages, 0);

    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(jq);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new GstEnvironment);
    return RUN_ALL_TESTS();
}
