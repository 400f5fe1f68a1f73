// Parameter records, parameter calls and commands of the OpenCV stabiliser.
#include <cmath>

#include "JitterquellOpenCv.h"
#include "StabiliserInternal.h"

namespace qv {
namespace quell {

namespace {

bool inRange(int32_t v, int32_t lo, int32_t hi) {
    return v >= lo && v <= hi;
}

// NaN fails every comparison, so "not inside" rather than "outside" refuses it too.
bool inRange(float v, float lo, float hi) {
    return v >= lo && v <= hi;
}

bool validRecord(const JitterquellParams& p) {
    return inRange(p.scaleFactor, 1, 8) && inRange(p.xOffsetLimit, 1, 1024) &&
           inRange(p.yOffsetLimit, 1, 1024) && inRange(p.aOffsetLimit, 0.0f, 89.0f) &&
           inRange(p.xFilterCoeff, 0.0f, 1.0f) && inRange(p.yFilterCoeff, 0.0f, 1.0f) &&
           inRange(p.aFilterCoeff, 0.0f, 1.0f) && inRange(p.type, 0, 2) &&
           std::isfinite(p.constAOffset);
}

}  // namespace

bool JitterquellOpenCv::init(const JitterquellParams& params) {
    if (!validRecord(params)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(paramsMutex);
    liveParams = params;
    return true;
}

bool JitterquellOpenCv::setParam(JitterquellParam id, float value) {
    std::lock_guard<std::mutex> lock(paramsMutex);
    JitterquellParams& p = liveParams;
    int32_t v = 0;
    switch (id) {
        case SCALE_FACTOR:
        case X_OFFSET_LIMIT:
        case Y_OFFSET_LIMIT:
        case TYPE: {
            if (!truncateParam(value, v)) {
                return false;
            }
            const int32_t lo = id == TYPE ? 0 : 1;
            const int32_t hi = id == SCALE_FACTOR ? 8 : id == TYPE ? 2 : 1024;
            if (!inRange(v, lo, hi)) {
                return false;
            }
            int32_t& field = id == SCALE_FACTOR     ? p.scaleFactor
                             : id == X_OFFSET_LIMIT ? p.xOffsetLimit
                             : id == Y_OFFSET_LIMIT ? p.yOffsetLimit
                                                    : p.type;
            field = v;
            return true;
        }
        case A_OFFSET_LIMIT:
            if (!inRange(value, 0.0f, 89.0f)) {
                return false;
            }
            p.aOffsetLimit = value;
            return true;
        case X_FILTER_COEFF:
        case Y_FILTER_COEFF:
        case A_FILTER_COEFF:
            if (!inRange(value, 0.0f, 1.0f)) {
                return false;
            }
            (id == X_FILTER_COEFF   ? p.xFilterCoeff
             : id == Y_FILTER_COEFF ? p.yFilterCoeff
                                    : p.aFilterCoeff) = value;
            return true;
        case ENABLE:
        case TRANSPARENT_BORDER:
            if (!truncateParam(value, v) || !inRange(v, 0, 1)) {
                return false;
            }
            (id == ENABLE ? p.enable : p.transparentBorder) = v != 0;
            return true;
        case CONST_X_OFFSET:
        case CONST_Y_OFFSET:
            if (!truncateParam(value, v)) {
                return false;
            }
            (id == CONST_X_OFFSET ? p.constXOffset : p.constYOffset) = v;
            return true;
        case CONST_A_OFFSET:
            // A non-finite rotation would poison every later frame's transform.
            if (!std::isfinite(value)) {
                return false;
            }
            p.constAOffset = value;
            return true;
        default:
            return false;  // outputs, reserved fields and unknown identifiers
    }
}

float JitterquellOpenCv::getParam(JitterquellParam id) {
    std::lock_guard<std::mutex> lock(paramsMutex);
    const JitterquellParams& p = liveParams;
    switch (id) {
        case SCALE_FACTOR:
            return static_cast<float>(p.scaleFactor);
        case X_OFFSET_LIMIT:
            return static_cast<float>(p.xOffsetLimit);
        case Y_OFFSET_LIMIT:
            return static_cast<float>(p.yOffsetLimit);
        case A_OFFSET_LIMIT:
            return p.aOffsetLimit;
        case X_FILTER_COEFF:
            return p.xFilterCoeff;
        case Y_FILTER_COEFF:
            return p.yFilterCoeff;
        case A_FILTER_COEFF:
            return p.aFilterCoeff;
        case ENABLE:
            return p.enable ? 1.0f : 0.0f;
        case TRANSPARENT_BORDER:
            return p.transparentBorder ? 1.0f : 0.0f;
        case CONST_X_OFFSET:
            return static_cast<float>(p.constXOffset);
        case CONST_Y_OFFSET:
            return static_cast<float>(p.constYOffset);
        case CONST_A_OFFSET:
            return p.constAOffset;
        case INSTANT_X_OFFSET:
            return static_cast<float>(offsetX);
        case INSTANT_Y_OFFSET:
            return static_cast<float>(offsetY);
        case INSTANT_A_OFFSET:
            return p.type == TYPE_3D ? static_cast<float>(offsetA) : 0.0f;
        case TYPE:
            return static_cast<float>(p.type);
        case RESERVED_17:
            return p.reserved17;
        case RESERVED_18:
            return p.reserved18;
        case PROCESSING_TIME_MKS:
            return static_cast<float>(p.processingTimeMks);
        case RESERVED_20:
            return static_cast<float>(p.reserved20);
    }
    return -1.0f;
}

void JitterquellOpenCv::getParams(JitterquellParams& params) {
    std::lock_guard<std::mutex> lock(paramsMutex);
    params = liveParams;
}

bool JitterquellOpenCv::executeCommand(JitterquellCommand id) {
    switch (id) {
        case RESET:
            resetState();
            return true;
        case ON:
        case OFF: {
            std::lock_guard<std::mutex> lock(paramsMutex);
            const bool enable = id == ON;
            if (liveParams.enable != enable) {
                resetState();
            }
            liveParams.enable = enable;
            return true;
        }
    }
    return false;
}

bool JitterquellOpenCv::decodeAndExecuteCommand(const uint8_t* data, int32_t size) {
    JitterquellParam paramId = SCALE_FACTOR;
    JitterquellCommand commandId = RESET;
    float value = 0.0f;
    switch (decodeCommand(data, size, paramId, commandId, value)) {
        case 0:
            return executeCommand(commandId);
        case 1:
            return setParam(paramId, value);
        default:
            return false;
    }
}

void JitterquellOpenCv::getOffsets(float& dX, float& dY, float& dA) {
    dX = static_cast<float>(offsetX);
    dY = static_cast<float>(offsetY);
    dA = static_cast<float>(offsetA);
}

const char* JitterquellOpenCv::getVersion() {
    return "4.0.3";
}

}  // namespace quell
}  // namespace qv
