// Block-corner feature detection on 3 x 3 block sums.
#include "JitterquellOpenCv.h"

namespace qv {
namespace quell {

std::vector<cv::Point2f> JitterquellOpenCv::detectFeatures(const uint8_t* pixels, uint32_t width,
                                                           uint32_t height) {
    (void)pixels;
    (void)width;
    (void)height;
    return {};  // not built yet
}

}  // namespace quell
}  // namespace qv
