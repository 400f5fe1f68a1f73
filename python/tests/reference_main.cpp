// jq_python_reference: what the C++ library gives for the frames and settings the Python tests
// use, for them to compare with the module's results.
//
//   jq_python_reference stabilise FORMAT WIDTH HEIGHT FRAMES IN OUT [name=value ...]
//       Reads FRAMES pictures of the format's buffer length from the raw file IN, stabilises
//       them in order with a stabiliser that starts from the recommended parameters and then
//       takes each name=value (names as in the parameter table), writes the results to the
//       raw file OUT and the applied compensation "dx dy angle" of each frame to OUT.motion.
//   jq_python_reference jitter FORMAT WIDTH HEIGHT TYPE TRUTH MOTION
//       Prints, as JSON, the residual jitter of a run against a clip's ground truth TRUTH, from
//       the compensation of each frame in MOTION (lines "dx dy angle"), with the file tool's
//       own measures.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Frame.h"
#include "FrameFormat.h"
#include "JitterquellOpenCv.h"
#include "JitterquellParamTable.h"

#ifdef JQ_WITH_TOOL_MEASURES
#include "GroundTruth.h"
#include "Quality.h"
#endif

using namespace qv::quell;

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "jq_python_reference: %s\n", message.c_str());
    return 1;
}

bool findFormat(const char* name, Fourcc& fourcc) {
    int count = 0;
    const FormatInfo* infos = formatInfos(count);
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(infos[i].name, name) == 0) {
            fourcc = infos[i].fourcc;
            return true;
        }
    }
    return false;
}

bool setByName(JitterquellOpenCv& stabiliser, const std::string& assignment) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    const std::string name = assignment.substr(0, eq);
    const float value = std::strtof(assignment.c_str() + eq + 1, nullptr);
    int count = 0;
    const ParamInfo* infos = paramInfos(count);
    for (int i = 0; i < count; ++i) {
        if (name == infos[i].name) {
            return stabiliser.setParam(infos[i].id, value);
        }
    }
    return false;
}

int stabiliseFile(int argc, char** argv) {
    if (argc < 8) {
        return fail("stabilise FORMAT WIDTH HEIGHT FRAMES IN OUT [name=value ...]");
    }
    Fourcc fourcc{};
    if (!findFormat(argv[2], fourcc)) {
        return fail(std::string("unknown format ") + argv[2]);
    }
    const auto width = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto height = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const long frames = std::strtol(argv[5], nullptr, 10);
    JitterquellOpenCv stabiliser;
    stabiliser.init(recommendedParams());
    for (int i = 8; i < argc; ++i) {
        if (!setByName(stabiliser, argv[i])) {
            return fail(std::string("refused setting ") + argv[i]);
        }
    }
    Frame src(width, height, fourcc);
    Frame dst;
    std::ifstream in(argv[6], std::ios::binary);
    std::ofstream out(argv[7], std::ios::binary);
    std::FILE* motion = std::fopen((std::string(argv[7]) + ".motion").c_str(), "w");
    if (!in || !out || motion == nullptr || src.data == nullptr) {
        return fail("cannot open the files or make the frame");
    }
    for (long i = 0; i < frames; ++i) {
        if (!in.read(reinterpret_cast<char*>(src.data), src.size)) {
            return fail("input ends at frame " + std::to_string(i));
        }
        if (!stabiliser.stabilise(src, dst)) {
            return fail("the stabiliser refused frame " + std::to_string(i));
        }
        out.write(reinterpret_cast<const char*>(dst.data), dst.size);
        float dx = 0.0f;
        float dy = 0.0f;
        float da = 0.0f;
        stabiliser.getOffsets(dx, dy, da);
        std::fprintf(motion, "%.9g %.9g %.9g\n", dx, dy, da);
    }
    std::fclose(motion);
    return out ? 0 : fail("cannot write the output");
}

#ifdef JQ_WITH_TOOL_MEASURES
std::string jitterJson(const qv::tools::Jitter& j) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"x_px\": %.6g, \"y_px\": %.6g, \"xy_px\": %.6g, \"angle_rad\": %.6g}", j.x,
                  j.y, j.xy, j.angle);
    return text;
}

// The same composition of ground truth and applied compensation as jitterquell-stabilise.
int measureJitter(int argc, char** argv) {
    if (argc != 8) {
        return fail("jitter FORMAT WIDTH HEIGHT TYPE TRUTH MOTION");
    }
    Fourcc fourcc{};
    if (!findFormat(argv[2], fourcc)) {
        return fail(std::string("unknown format ") + argv[2]);
    }
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    const int type = std::atoi(argv[5]);
    const std::vector<qv::tools::Pose> truth = qv::tools::readTruthCsv(argv[6]);
    std::ifstream motion(argv[7]);
    std::vector<qv::tools::Pose> raw;
    std::vector<qv::tools::Pose> stabilised;
    float dx = 0.0f;
    float dy = 0.0f;
    float da = 0.0f;
    while (raw.size() < truth.size() && motion >> dx >> dy >> da) {
        const qv::tools::Pose& pose = truth[raw.size()];
        const qv::tools::Similarity applied =
            qv::tools::appliedCompensation(dx, dy, da, type, 0.0f, fourcc, width, height);
        raw.push_back(pose);
        stabilised.push_back(qv::tools::toPose(
            qv::tools::compose(applied, qv::tools::toSimilarity(pose, width, height)), width,
            height));
    }
    std::printf("{\"frames\": %zu, \"input\": %s, \"output\": %s}\n", raw.size(),
                jitterJson(qv::tools::pathJitter(raw)).c_str(),
                jitterJson(qv::tools::pathJitter(stabilised)).c_str());
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stabilise") {
        return stabiliseFile(argc, argv);
    }
#ifdef JQ_WITH_TOOL_MEASURES
    if (mode == "jitter") {
        return measureJitter(argc, argv);
    }
#endif
    return fail("usage: jq_python_reference stabilise|jitter ...");
}
