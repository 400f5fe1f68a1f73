#pragma once

#include <cstdint>

#include "Frame.h"

namespace qv {
namespace quell {

/// Parameter identifiers; each names one field of `JitterquellParams`.
enum JitterquellParam : int32_t {
    SCALE_FACTOR = 1,
    X_OFFSET_LIMIT = 2,
    Y_OFFSET_LIMIT = 3,
    A_OFFSET_LIMIT = 4,
    X_FILTER_COEFF = 5,
    Y_FILTER_COEFF = 6,
    A_FILTER_COEFF = 7,
    ENABLE = 8,
    TRANSPARENT_BORDER = 9,
    CONST_X_OFFSET = 10,
    CONST_Y_OFFSET = 11,
    CONST_A_OFFSET = 12,
    INSTANT_X_OFFSET = 13,
    INSTANT_Y_OFFSET = 14,
    INSTANT_A_OFFSET = 15,
    TYPE = 16,
    RESERVED_17 = 17,
    RESERVED_18 = 18,
    PROCESSING_TIME_MKS = 19,
    RESERVED_20 = 20
};

/// Command identifiers.
enum JitterquellCommand : int32_t {
    RESET = 1,  ///< clear the working state (motion history)
    ON = 2,     ///< enable stabilisation, clearing the state if it was off
    OFF = 3     ///< disable stabilisation, clearing the state if it was on
};

/// Motion estimation algorithms (values of `JitterquellParams::type`).
enum JitterquellType : int32_t {
    TYPE_2D_FFT = 0,  ///< shift by FFT cross-correlation
    TYPE_2D = 1,      ///< shift by feature tracking
    TYPE_3D = 2       ///< shift and rotation by feature tracking
};

/// All parameters and outputs of a stabiliser. Defaults are those of a bare record; a new
/// `JitterquellOpenCv` starts from its own construction values.
struct JitterquellParams {
    int32_t scaleFactor{1};        ///< processing downscale factor, 1..8
    int32_t xOffsetLimit{150};     ///< largest measured horizontal motion, source pixels
    int32_t yOffsetLimit{150};     ///< largest measured vertical motion, source pixels
    float aOffsetLimit{10.0f};     ///< largest measured rotation, radians
    float xFilterCoeff{0.9f};      ///< horizontal smoothing coefficient, 0 = adaptive
    float yFilterCoeff{0.9f};      ///< vertical smoothing coefficient, 0 = adaptive
    float aFilterCoeff{0.9f};      ///< rotation smoothing coefficient, 0 = adaptive
    bool enable{true};             ///< stabilisation on; off passes frames through
    bool transparentBorder{true};  ///< false clears uncovered border bytes to zero
    int32_t constXOffset{0};       ///< constant horizontal shift, pixels
    int32_t constYOffset{0};       ///< constant vertical shift, pixels
    float constAOffset{0.0f};      ///< constant rotation about the centre, radians
    int32_t instantXOffset{0};     ///< output: horizontal compensation of the last cycle
    int32_t instantYOffset{0};     ///< output: vertical compensation of the last cycle
    float instantAOffset{0.0f};    ///< output: rotation compensation of the last cycle, radians
    int32_t type{2};               ///< algorithm, a `JitterquellType`
    float reserved17{2.0f};        ///< carried and reported only
    float reserved18{30.0f};       ///< carried and reported only
    int32_t processingTimeMks{0};  ///< output: duration of the last `stabilise`, microseconds
    int32_t reserved20{0};         ///< carried and reported only
};

/// Real-time video stabiliser interface: one `stabilise` call per frame, no look-ahead.
class JQ_API Jitterquell {
public:
    virtual ~Jitterquell() = default;

    /// Replaces all parameters with params. Returns false, changing nothing, when a field
    /// is outside the range `setParam` accepts.
    virtual bool init(const JitterquellParams& params) = 0;
    /// Sets one parameter; false when the identifier is read-only or unknown or the value is
    /// out of range. Integer and boolean fields truncate the value toward zero first.
    virtual bool setParam(JitterquellParam id, float value) = 0;
    /// Reads one parameter or output; -1.0 for an unknown identifier.
    virtual float getParam(JitterquellParam id) = 0;
    /// Copies all parameters and outputs into params.
    virtual void getParams(JitterquellParams& params) = 0;
    /// Executes `RESET`, `ON` or `OFF`; false for any other identifier.
    virtual bool executeCommand(JitterquellCommand id) = 0;
    /// Stabilises one frame: writes src, moved by the compensation, into dst.
    virtual bool stabilise(const Frame& src, Frame& dst) = 0;
    /// Compensation applied in the last cycle: shift in pixels, rotation in radians.
    virtual void getOffsets(float& dX, float& dY, float& dA) = 0;
    /// Decodes a command buffer and executes its command or parameter assignment.
    virtual bool decodeAndExecuteCommand(const uint8_t* data, int32_t size) = 0;

    /// Decodes a command buffer: 0 for a command (commandId written), 1 for a parameter
    /// assignment (paramId and value written), -1 for an invalid buffer. An invalid buffer
    /// writes no identifier; once its marker bytes have passed, value is cleared to 0.
    static int32_t decodeCommand(const uint8_t* data, int32_t size, JitterquellParam& paramId,
                                 JitterquellCommand& commandId, float& value);
};

}  // namespace quell
}  // namespace qv
