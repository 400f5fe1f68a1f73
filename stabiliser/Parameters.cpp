// Parameter records, parameter calls and commands of the OpenCV stabiliser.
#include <cmath>

#include "JitterquellOpenCv.h"
#include "JitterquellParamTable.h"
#include "JitterquellVersion.h"
#include "StabiliserInternal.h"

namespace qv {
namespace quell {

namespace {

// The field of a record behind a parameter: exactly one of the pointers is set.
struct Field {
    int32_t* whole{nullptr};
    float* real{nullptr};
    bool* flag{nullptr};
};

Field fieldOf(JitterquellParams& p, JitterquellParam id) {
    switch (id) {
        case SCALE_FACTOR:
            return {&p.scaleFactor, nullptr, nullptr};
        case X_OFFSET_LIMIT:
            return {&p.xOffsetLimit, nullptr, nullptr};
        case Y_OFFSET_LIMIT:
            return {&p.yOffsetLimit, nullptr, nullptr};
        case A_OFFSET_LIMIT:
            return {nullptr, &p.aOffsetLimit, nullptr};
        case X_FILTER_COEFF:
            return {nullptr, &p.xFilterCoeff, nullptr};
        case Y_FILTER_COEFF:
            return {nullptr, &p.yFilterCoeff, nullptr};
        case A_FILTER_COEFF:
            return {nullptr, &p.aFilterCoeff, nullptr};
        case ENABLE:
            return {nullptr, nullptr, &p.enable};
        case TRANSPARENT_BORDER:
            return {nullptr, nullptr, &p.transparentBorder};
        case CONST_X_OFFSET:
            return {&p.constXOffset, nullptr, nullptr};
        case CONST_Y_OFFSET:
            return {&p.constYOffset, nullptr, nullptr};
        case CONST_A_OFFSET:
            return {nullptr, &p.constAOffset, nullptr};
        case INSTANT_X_OFFSET:
            return {&p.instantXOffset, nullptr, nullptr};
        case INSTANT_Y_OFFSET:
            return {&p.instantYOffset, nullptr, nullptr};
        case INSTANT_A_OFFSET:
            return {nullptr, &p.instantAOffset, nullptr};
        case TYPE:
            return {&p.type, nullptr, nullptr};
        case RESERVED_17:
            return {nullptr, &p.reserved17, nullptr};
        case RESERVED_18:
            return {nullptr, &p.reserved18, nullptr};
        case PROCESSING_TIME_MKS:
            return {&p.processingTimeMks, nullptr, nullptr};
        case RESERVED_20:
            return {&p.reserved20, nullptr, nullptr};
    }
    return {};
}

// NaN fails every comparison, so "not inside" rather than "outside" refuses it too.
bool inRange(double v, const ParamInfo& info) {
    return v >= info.minValue && v <= info.maxValue;
}

// The largest float below 2^31: the table's upper bound of whole parameters that take any
// int32 a float can carry.
constexpr double kLargestWholeFloat = 2147483520.0;

// A record holds whole values as int32 directly, not carried by a float: a row whose bound
// is the largest such float accepts the rest of the int32 range as well.
bool recordInRange(int32_t v, const ParamInfo& info) {
    const double hi = info.maxValue >= kLargestWholeFloat ? 2147483647.0 : info.maxValue;
    return v >= info.minValue && v <= hi;
}

// Every writable field of the record lies in its table range.
bool validRecord(const JitterquellParams& record) {
    JitterquellParams p = record;
    int count = 0;
    const ParamInfo* infos = paramInfos(count);
    for (int i = 0; i < count; ++i) {
        const ParamInfo& info = infos[i];
        if (!info.writable) {
            continue;
        }
        const Field f = fieldOf(p, info.id);
        if ((f.whole != nullptr && !recordInRange(*f.whole, info)) ||
            (f.real != nullptr && !inRange(*f.real, info))) {
            return false;
        }
    }
    return true;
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
    // Outputs, reserved fields and unknown identifiers are refused.
    const ParamInfo* info = paramInfo(id);
    if (info == nullptr || !info->writable) {
        return false;
    }
    std::lock_guard<std::mutex> lock(paramsMutex);
    const Field f = fieldOf(liveParams, id);
    if (info->kind == ParamKind::Real) {
        if (!inRange(value, *info) || f.real == nullptr) {
            return false;
        }
        *f.real = value;
        return true;
    }
    // Whole and boolean values are truncated toward zero first.
    int32_t v = 0;
    if (!truncateParam(value, v) || !inRange(v, *info)) {
        return false;
    }
    if (f.whole != nullptr) {
        *f.whole = v;
    } else if (f.flag != nullptr) {
        *f.flag = v != 0;
    } else {
        return false;
    }
    return true;
}

float JitterquellOpenCv::getParam(JitterquellParam id) {
    std::lock_guard<std::mutex> lock(paramsMutex);
    // The instant offsets are read from the cycle itself; the angle only exists for type 2.
    switch (id) {
        case INSTANT_X_OFFSET:
            return static_cast<float>(offsetX);
        case INSTANT_Y_OFFSET:
            return static_cast<float>(offsetY);
        case INSTANT_A_OFFSET:
            return liveParams.type == TYPE_3D ? static_cast<float>(offsetA) : 0.0f;
        default:
            break;
    }
    if (paramInfo(id) == nullptr) {
        return -1.0f;
    }
    const Field f = fieldOf(liveParams, id);
    if (f.whole != nullptr) {
        return static_cast<float>(*f.whole);
    }
    if (f.real != nullptr) {
        return *f.real;
    }
    return f.flag != nullptr && *f.flag ? 1.0f : 0.0f;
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
    return JQ_VERSION_STRING;
}

}  // namespace quell
}  // namespace qv
