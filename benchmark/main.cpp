// Console benchmark: feeds every frame of test.mp4, resized to the typed size and converted to
// packed YUV, through the stabiliser and prints the time of each stabilise call; on request it
// shows the source and the stabilised picture. The file restarts at its second frame when it
// ends, so the program runs until Esc is pressed in a window.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "ConsoleAnswers.h"
#include "Frame.h"
#include "JitterquellClock.h"
#include "JitterquellOpenCv.h"

using namespace qv::quell;

namespace {

constexpr int exitCannotOpen = -1;  // the shell sees 255
constexpr int exitFailure = 1;      // an unusable answer, video or frame size
constexpr int escapeKey = 27;
constexpr int spaceKey = 32;

void printBanner() {
    std::cout << "##########################################\n"
              << "#                                        #\n"
              << "# JitterquellOpenCv v" << JitterquellOpenCv::getVersion() << " benchmark YUV #\n"
              << "#                                        #\n"
              << "##########################################\n"
              << "\n";
}

void applyParameters(JitterquellOpenCv& stabiliser, const ConsoleAnswers& answers) {
    if (!stabiliser.setParam(TYPE, static_cast<float>(answers.type))) {
        std::cout << "Can't set type " << answers.type << "\n";
    }
    if (!stabiliser.setParam(SCALE_FACTOR, static_cast<float>(answers.scale))) {
        std::cout << "Can't set scale factor " << answers.scale << "\n";
    }
    stabiliser.setParam(X_OFFSET_LIMIT, 200.0f);
    stabiliser.setParam(Y_OFFSET_LIMIT, 200.0f);
}

// Everything the frame loop works on, created once at the typed size.
struct Pictures {
    cv::Mat capture;    // decoded picture, resized in place; shown as the source
    cv::Mat resultBgr;  // stabilised picture in BGR; shown as the result
    cv::Mat yuv;        // converted source picture
    cv::Mat resultYuv;  // stabilised picture as the stabiliser wrote it
    Frame source;
    Frame result;
};

// OpenCV's image functions count the bytes of a picture and of a row in int; a picture of
// 2 GiB or more is refused before anything is allocated instead of failing inside the loop.
// A size that fits but exceeds the memory at hand is reported when its allocation fails.
void createPictures(Pictures& pictures, const ConsoleAnswers& answers) {
    const std::string size = std::to_string(answers.width) + "x" + std::to_string(answers.height);
    const uint64_t bytes =
        static_cast<uint64_t>(answers.width) * static_cast<uint64_t>(answers.height) * 3u;
    if (bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw BenchmarkError("Frame size " + size +
                             " is too large: width x height x 3 must stay below 2 GiB");
    }
    try {
        pictures.capture.create(answers.height, answers.width, CV_8UC3);
        pictures.resultBgr.create(answers.height, answers.width, CV_8UC3);
        pictures.yuv.create(answers.height, answers.width, CV_8UC3);
        pictures.resultYuv.create(answers.height, answers.width, CV_8UC3);
        pictures.source = Frame(answers.width, answers.height, YUV24);
        pictures.result = Frame(answers.width, answers.height, YUV24);
    } catch (const std::bad_alloc&) {
        throw BenchmarkError("Not enough memory for frames of " + size);
    } catch (const cv::Exception& e) {
        if (e.code != cv::Error::StsNoMem) {
            throw;
        }
        throw BenchmarkError("Not enough memory for frames of " + size);
    }
}

// Runs the frame loop; returns only when Esc is pressed in a window.
void runFrames(cv::VideoCapture& capture, JitterquellOpenCv& stabiliser, Pictures& pictures,
               const ConsoleAnswers& answers, bool display) {
    const cv::Size size(answers.width, answers.height);
    // Set by a rewind: a read that comes back empty right after one means the file has no
    // picture to give at all, and rewinding again would spin for ever.
    bool rewound = false;
    for (;;) {
        capture >> pictures.capture;
        if (pictures.capture.empty()) {
            if (rewound) {
                throw BenchmarkError(
                    "No picture can be read from test.mp4 after restarting it at its second "
                    "frame: a readable video of at least two frames is needed");
            }
            capture.set(cv::CAP_PROP_POS_FRAMES, 1.0);
            stabiliser.executeCommand(RESET);
            rewound = true;
            continue;
        }
        rewound = false;

        cv::resize(pictures.capture, pictures.capture, size, 0.0, 0.0, cv::INTER_LINEAR);
        cv::cvtColor(pictures.capture, pictures.yuv, cv::COLOR_BGR2YUV);
        CV_Assert(pictures.yuv.isContinuous() &&
                  pictures.yuv.total() * pictures.yuv.elemSize() == pictures.source.size);
        std::memcpy(pictures.source.data, pictures.yuv.data, pictures.source.size);

        const int64_t start = clockTicks();
        if (!stabiliser.stabilise(pictures.source, pictures.result)) {
            std::cout << "Stabilisation not calculated\n";
        }
        const int64_t end = clockTicks();
        // Flushed line by line so that a pipe or a log sees every frame as it happens.
        std::cout << answers.width << "x" << answers.height << " : "
                  << ticksToMicroseconds(end - start) << " mks" << std::endl;

        CV_Assert(pictures.result.data != nullptr &&
                  pictures.result.size ==
                      pictures.resultYuv.total() * pictures.resultYuv.elemSize());
        std::memcpy(pictures.resultYuv.data, pictures.result.data, pictures.result.size);
        cv::cvtColor(pictures.resultYuv, pictures.resultBgr, cv::COLOR_YUV2BGR);

        if (!display) {
            continue;
        }
        cv::imshow("SOURCE VIDEO", pictures.capture);
        cv::imshow("RESULT VIDEO", pictures.resultBgr);
        const int key = cv::waitKey(30);
        if (key == escapeKey) {
            return;
        }
        if (key == spaceKey) {
            stabiliser.executeCommand(RESET);
        }
    }
}

int run() {
    printBanner();

    cv::VideoCapture capture;
    if (!capture.open("test.mp4", cv::CAP_ANY)) {
        std::cout << "Can't open test.mp4. Put file in folder" << std::endl;
        return exitCannotOpen;
    }

    const ConsoleAnswers answers = askQuestions(std::cin);
    JitterquellOpenCv stabiliser;
    applyParameters(stabiliser, answers);
    Pictures pictures;
    createPictures(pictures, answers);

    runFrames(capture, stabiliser, pictures, answers, displayRequested(answers));
    // Esc ends the process at once; the capture, windows and stabiliser are left to it.
    std::cout.flush();
    std::exit(EXIT_SUCCESS);
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const BenchmarkError& e) {
        std::cout.flush();
        std::cerr << e.what() << std::endl;
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        std::cerr << "Not enough memory" << std::endl;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "Benchmark stopped: " << e.what() << std::endl;
    }
    return exitFailure;
}
