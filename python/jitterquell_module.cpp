// The Python module jitterquell: a thin adapter that hands numpy frames to the library.
//
// Formats and their layouts come from FrameFormat.h, parameter names, kinds, ranges and
// defaults from JitterquellParamTable.h; this file only maps them onto numpy's shapes and
// Python's types, exceptions and threads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "Frame.h"
#include "FrameFormat.h"
#include "JitterquellOpenCv.h"
#include "JitterquellParamTable.h"

namespace py = pybind11;
using namespace qv::quell;

namespace {

// Names that numpy and OpenCV users know the library's formats by, beside the library's own.
struct FormatAlias {
    const char* alias;
    Fourcc fourcc;
};
const FormatAlias kFormatAliases[] = {{"I420", YU12}, {"YUY2", YUYV}};

// The raw formats the library knows, in its table's order.
const std::vector<const FormatInfo*>& rawFormats() {
    static const std::vector<const FormatInfo*> raw = [] {
        int count = 0;
        const FormatInfo* infos = formatInfos(count);
        std::vector<const FormatInfo*> list;
        for (int i = 0; i < count; ++i) {
            if (!infos[i].compressed) {
                list.push_back(&infos[i]);
            }
        }
        return list;
    }();
    return raw;
}

std::vector<std::string> acceptedFormatNames() {
    std::vector<std::string> names;
    for (const FormatInfo* info : rawFormats()) {
        names.push_back(info->name);
    }
    for (const FormatAlias& a : kFormatAliases) {
        names.push_back(a.alias);
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) {
        text += (text.empty() ? "" : ", ") + n;
    }
    return text;
}

// The record of a format name (case is ignored), or a ValueError naming the accepted ones.
const FormatInfo& lookUpFormat(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    for (const FormatAlias& a : kFormatAliases) {
        if (upper == a.alias) {
            return *formatInfo(a.fourcc);
        }
    }
    for (const FormatInfo* info : rawFormats()) {
        if (upper == info->name) {
            return *info;
        }
    }
    throw py::value_error("unknown format '" + name +
                          "'; accepted: " + joined(acceptedFormatNames()));
}

std::string shapeText(const py::array& a) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        text += (i ? ", " : "") + std::to_string(a.shape(i));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// The numpy shape a picture of a format takes, as text, for messages.
std::string expectedShape(const FormatInfo& f) {
    if (f.planeCount > 1) {
        // H luma rows and two chroma planes of H * W / sub bytes: H * (sub + 2) / sub rows.
        const int sub = 1 << (f.chromaShiftX + f.chromaShiftY);
        const int divisor = std::gcd(sub + 2, sub);
        return "(H*" + std::to_string((sub + 2) / divisor) + "/" + std::to_string(sub / divisor) +
               ", W)";
    }
    if (f.bytesPerPixel == 1) {
        return "(H, W) or (H, W, 1)";
    }
    return "(H, W, " + std::to_string(f.bytesPerPixel) + ")";
}

// A numpy picture understood as a frame of one format.
struct Picture {
    uint32_t width{0};
    uint32_t height{0};
    uint32_t bytes{0};
};

// Reads the picture geometry from an array's shape. The planar formats stack their planes in
// one 2-D array of W columns (what cv2.cvtColor and camera APIs give): H luma rows, then the
// chroma planes in the rows after them, so the array has H * (1 + 2 / (sx * sy)) rows for a
// chroma subsampling of sx by sy.
Picture pictureOf(const py::array& a, const FormatInfo& f, const char* what) {
    // Built only for a message: the accepted path allocates nothing.
    const auto shapeError = [&](const std::string& detail) {
        return py::value_error(std::string(what) + " for " + f.name + " must be shaped " +
                               expectedShape(f) + ", got " + shapeText(a) + detail);
    };
    Picture p;
    const int ndim = static_cast<int>(a.ndim());
    py::ssize_t rows = 0;
    py::ssize_t cols = 0;
    if (f.planeCount > 1) {
        if (ndim != 2) {
            throw shapeError("");
        }
        // H rows of luma and two chroma planes of H / sub rows: H * (sub + 2) / sub rows.
        const py::ssize_t sub = py::ssize_t{1} << (f.chromaShiftX + f.chromaShiftY);
        const py::ssize_t divisor = std::gcd(sub + 2, sub);
        const py::ssize_t parts = (sub + 2) / divisor;
        if (a.shape(0) % parts != 0) {
            throw shapeError(": the row count is not a multiple of " + std::to_string(parts));
        }
        rows = a.shape(0) / parts * (sub / divisor);
        cols = a.shape(1);
    } else if (f.bytesPerPixel == 1) {
        if (!(ndim == 2 || (ndim == 3 && a.shape(2) == 1))) {
            throw shapeError("");
        }
        rows = a.shape(0);
        cols = a.shape(1);
    } else {
        if (ndim != 3 || a.shape(2) != f.bytesPerPixel) {
            throw shapeError("");
        }
        rows = a.shape(0);
        cols = a.shape(1);
    }
    if (rows <= 0 || cols <= 0) {
        throw py::value_error(std::string(what) + " is empty: shape " + shapeText(a));
    }
    const int alignX = 1 << f.chromaShiftX;
    const int alignY = 1 << f.chromaShiftY;
    if (cols % alignX != 0 || rows % alignY != 0) {
        throw py::value_error(std::string("format ") + f.name + " needs an even " +
                              (alignY > 1 ? "width and height" : "width") + ", " + what + " is " +
                              std::to_string(cols) + "x" + std::to_string(rows));
    }
    // The library sizes its pictures with ints and its buffers with 32-bit lengths: refused
    // here, before anything is allocated for it.
    uint32_t length = 0;
    if (rows > INT_MAX || cols > INT_MAX ||
        !frameBufferLength(f.fourcc, static_cast<uint32_t>(cols), static_cast<uint32_t>(rows),
                           length) ||
        static_cast<py::ssize_t>(length) != a.nbytes()) {
        throw py::value_error(
            std::string(what) + " of " + std::to_string(cols) + "x" + std::to_string(rows) +
            " is too large for the library: each side at most " + std::to_string(INT_MAX) +
            " pixels, the picture at most " + std::to_string(UINT32_MAX) + " bytes");
    }
    p.width = static_cast<uint32_t>(cols);
    p.height = static_cast<uint32_t>(rows);
    p.bytes = length;
    return p;
}

void checkArray(const py::array& a, const char* what) {
    if (a.dtype().kind() != 'u' || a.dtype().itemsize() != 1) {
        throw py::type_error(std::string(what) + " must be a numpy array of dtype uint8, got " +
                             std::string(py::str(a.dtype())));
    }
    if (!(a.flags() & py::array::c_style)) {
        throw py::value_error(std::string(what) +
                              " must be C-contiguous; pass numpy.ascontiguousarray(" + what + ")");
    }
}

// The shortest decimal that reads back as the same float: 0.96f shows as 0.96, not as the
// double 0.9599999785423279.
double shortestDouble(float value) {
    char text[32];
    for (int digits = 6; digits < 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) {
            return std::strtod(text, nullptr);
        }
    }
    return static_cast<double>(value);
}

py::object valueOf(const ParamInfo& info, float value) {
    switch (info.kind) {
        case ParamKind::Integer:
            return py::int_(static_cast<long long>(value));
        case ParamKind::Boolean:
            return py::bool_(value != 0.0f);
        case ParamKind::Real:
            break;
    }
    return py::float_(shortestDouble(value));
}

const ParamInfo* findParam(const std::string& name) {
    int count = 0;
    const ParamInfo* infos = paramInfos(count);
    for (int i = 0; i < count; ++i) {
        if (infos[i].writable && name == infos[i].name) {
            return &infos[i];
        }
    }
    return nullptr;
}

std::vector<std::string> writableParamNames() {
    int count = 0;
    const ParamInfo* infos = paramInfos(count);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        if (infos[i].writable) {
            names.push_back(infos[i].name);
        }
    }
    return names;
}

// What a value is refused in the words of the call it came with: the name it was given under
// and what that name accepts, e.g. "x_filter_coeff" and "0 (adaptive) to 1".
struct Accepted {
    std::string name;
    std::string range;
    const char* kind;  // what the name takes, for a value of another type: "a number"
};

Accepted acceptedBy(const ParamInfo& info) {
    return {info.name, info.rangeText, "a number"};
}

std::string typeName(const py::handle& value) {
    return py::str(py::type::of(value).attr("__name__"));
}

// A refused value as its message shows it: its repr, cut short when long (a 400-digit
// integer), or its type when even the repr fails (an integer past Python's digit limit).
std::string shownValue(const py::handle& value) {
    std::string text;
    try {
        text = py::repr(value);
    } catch (const py::error_already_set&) {
        return "a " + typeName(value) + " that cannot be shown";
    }
    constexpr size_t kShown = 24;
    if (text.size() > 2 * kShown) {
        text = text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " characters)";
    }
    return text;
}

[[noreturn]] void refuse(const Accepted& accepted, const py::handle& value,
                         const char* detail = "") {
    throw py::value_error(accepted.name + " must be " + accepted.range + detail + ", got " +
                          shownValue(value));
}

// A Python number as the float the library takes. The checks are made on the number as given:
// integers exactly, at any size, and floats as the doubles they are, against the bounds that
// `jitterquell.parameters` publishes. (Converted to a float first, 1.00000001 would round to 1
// and -2147483700 to the least int, into the range, and 10**400 could not be converted at
// all.) Whole kinds take whole numbers only: the library would truncate 2.5 silently.
float parameterValue(const ParamInfo& info, const py::handle& value, const Accepted& accepted) {
    const bool index = py::hasattr(value, "__index__");
    if (py::isinstance<py::str>(value) || value.is_none() ||
        !(index || py::hasattr(value, "__float__"))) {
        throw py::type_error(accepted.name + " takes " + accepted.kind + ", got " +
                             typeName(value));
    }
    // An exact int for integer types (numpy's among them), a double for the others.
    PyObject* raw = index ? PyNumber_Index(value.ptr()) : PyNumber_Float(value.ptr());
    if (raw == nullptr) {
        py::error_already_set failure;
        if (failure.matches(PyExc_OverflowError)) {
            refuse(accepted, value);  // a number beyond a double: beyond every range
        }
        throw failure;
    }
    const auto number = py::reinterpret_steal<py::object>(raw);
    if (!index) {
        const double v = PyFloat_AS_DOUBLE(raw);
        if (std::isnan(v)) {
            refuse(accepted, value);
        }
        if (info.kind != ParamKind::Real && std::isfinite(v) && v != std::trunc(v)) {
            refuse(accepted, value, " (a whole number)");
        }
    }
    // Python compares an int with a float exactly; the bounds are the ones users are shown.
    const py::object low = valueOf(info, static_cast<float>(info.minValue));
    const py::object high = valueOf(info, static_cast<float>(info.maxValue));
    if (number < low || number > high) {
        refuse(accepted, value);
    }
    // In the range, the double (exact for the whole kinds' 32-bit range) rounds to a float
    // within it.
    const double v = index ? PyLong_AsDouble(raw) : PyFloat_AS_DOUBLE(raw);
    if (v == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return static_cast<float>(v);
}

const SmoothingPreset* findPreset(const std::string& name) {
    int count = 0;
    const SmoothingPreset* presets = smoothingPresets(count);
    for (int i = 0; i < count; ++i) {
        if (name == presets[i].name) {
            return &presets[i];
        }
    }
    return nullptr;
}

std::vector<std::string> presetNames() {
    int count = 0;
    const SmoothingPreset* presets = smoothingPresets(count);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(presets[i].name);
    }
    return names;
}

// True once the interpreter has begun finalising.
bool interpreterFinalising() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Stops the calling thread for good, as Python itself does from 3.14 on with a thread that
// asks for the GIL in a finalising interpreter: the thread can neither go back to Python nor
// unwind, since its callers' frames hold references that may only be dropped with the GIL.
// The process ends around it.
[[noreturn]] void parkForever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

// The GIL released for the library's work and taken back after it, as py::gil_scoped_release
// does, for a thread that may still be working when the interpreter exits (a daemon thread).
// Up to Python 3.13 such a thread is ended with pthread_exit when it asks for the GIL back;
// from the destructor of py::gil_scoped_release, which is noexcept, that unwinding terminates
// the process (SIGABRT). Here the GIL is not asked for once finalisation has begun, unless
// this is the thread that finalises (the only one that can hold the GIL by then), and a
// finalisation that begins while the GIL is being asked for stops the thread where it is.
class GilReleased {
public:
    GilReleased() : finaliser_(interpreterFinalising()), state_(PyEval_SaveThread()) {}
    ~GilReleased() {
        if (!finaliser_ && interpreterFinalising()) {
            parkForever();
        }
#if defined(__GLIBCXX__)
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind&) {
            parkForever();  // never returns, so the unwinding needs no rethrow
        }
#else
        PyEval_RestoreThread(state_);
#endif
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    bool finaliser_;  // finalisation had begun with this thread holding the GIL
    PyThreadState* state_;
};

// One stabiliser and what the binding keeps for it.
//
// The library writes its result into a destination frame and, with a transparent border,
// leaves the uncovered area as the destination held it, so the destination must hold the
// previous output. The binding keeps a reference to the array the last call wrote into (the
// held array) and:
// - when out is that array, passed back, the library writes straight into it: no copy, and
//   the uncovered area shows what the array holds (the previous output, and whatever the
//   caller drew on it, as with the library's own destination frame);
// - otherwise (out=None, a new or another out) the library writes into `result`, the binding's
//   own frame that holds the previous output, and the result is copied into the array.
// So an array handed out is written again only when it comes back as out, and a drawing on an
// array that is not passed back never shows in a later output.
//
// The library lets one thread at a time run `stabilise` and the commands; `cycleMutex`
// serialises them and guards the fields below it. It is taken after the GIL is released, and
// nothing waits for it while holding the GIL, so stabilisers in other threads keep running and
// no thread can deadlock. Parameter calls need no such lock: the library guards them.
class Stabiliser {
public:
    Stabiliser() { stabiliser.init(recommendedParams()); }
    // Python destroys the object with the GIL held.
    ~Stabiliser() { py::handle(heldArray).dec_ref(); }
    Stabiliser(const Stabiliser&) = delete;
    Stabiliser& operator=(const Stabiliser&) = delete;

    void setParameter(const ParamInfo& info, const py::handle& value) {
        const float v = parameterValue(info, value, acceptedBy(info));
        if (!stabiliser.setParam(info.id, v)) {
            refuse(acceptedBy(info), value);
        }
    }

    py::object parameter(const ParamInfo& info) {
        return valueOf(info, stabiliser.getParam(info.id));
    }

    void setSmoothing(const py::handle& smoothing) {
        const ParamInfo& x = *paramInfo(X_FILTER_COEFF);
        float coefficient = 0.0f;
        if (py::isinstance<py::str>(smoothing)) {
            const std::string name = smoothing.cast<std::string>();
            const SmoothingPreset* preset = findPreset(name);
            if (preset == nullptr) {
                throw py::value_error("unknown smoothing '" + name + "'; presets: " +
                                      joined(presetNames()) + ", or a coefficient");
            }
            coefficient = preset->coefficient;
        } else {
            coefficient = parameterValue(x, smoothing, smoothingAccepted());
        }
        JitterquellParams params;
        stabiliser.getParams(params);
        params.xFilterCoeff = params.yFilterCoeff = params.aFilterCoeff = coefficient;
        if (!stabiliser.init(params)) {
            refuse(smoothingAccepted(), smoothing);
        }
    }

    // Refusals of smoothing= name smoothing, not the coefficient it sets.
    static Accepted smoothingAccepted() {
        return {"smoothing",
                "a preset (" + joined(presetNames()) + ") or a coefficient " +
                    paramInfo(X_FILTER_COEFF)->rangeText,
                "a preset name or a number"};
    }

    py::object smoothing() {
        JitterquellParams params;
        stabiliser.getParams(params);
        if (params.xFilterCoeff != params.yFilterCoeff ||
            params.xFilterCoeff != params.aFilterCoeff) {
            return py::none();
        }
        return py::float_(shortestDouble(params.xFilterCoeff));
    }

    py::array stabilise(const py::object& frameObject, const std::string& formatName,
                        const py::object& out) {
        const FormatInfo& format = lookUpFormat(formatName);
        if (!py::isinstance<py::array>(frameObject)) {
            throw py::type_error("frame must be a numpy array of dtype uint8, got " +
                                 std::string(py::str(py::type::of(frameObject).attr("__name__"))));
        }
        const auto frame = py::reinterpret_borrow<py::array>(frameObject);
        checkArray(frame, "frame");
        const Picture picture = pictureOf(frame, format, "frame");

        const bool fresh = out.is_none();
        py::array target;
        if (fresh) {
            target = py::array(frame.dtype(), std::vector<py::ssize_t>(
                                                  frame.shape(), frame.shape() + frame.ndim()));
        } else {
            target = checkedOut(out, frame, picture);
        }

        // Headers over the caller's bytes: the library reads and writes them in place.
        Frame src = frameOver(const_cast<void*>(frame.data()), picture, format.fourcc);
        Frame dst = frameOver(target.mutable_data(), picture, format.fourcc);
        // A reference to the returned array, ready for it to become the held array: taking or
        // dropping references needs the GIL, which the cycle runs without.
        PyObject* spare = target.inc_ref().ptr();
        PyObject* dropped = nullptr;
        bool done = false;
        std::exception_ptr failure;
        {
            GilReleased release;
            std::lock_guard<std::mutex> lock(cycleMutex);
            try {
                done = cycle(src, dst, spare, dropped);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        src.data = nullptr;  // the arrays' bytes are not the headers' to free
        dst.data = nullptr;
        py::handle(spare).dec_ref();
        py::handle(dropped).dec_ref();
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (!done) {
            throw py::value_error(
                refusal(picture, format, static_cast<int>(stabiliser.getParam(SCALE_FACTOR))));
        }
        return target;
    }

    py::tuple offsets(const py::object& motionType) {
        float dx = 0.0f;
        float dy = 0.0f;
        float da = 0.0f;
        {
            GilReleased release;
            std::lock_guard<std::mutex> lock(cycleMutex);
            stabiliser.getOffsets(dx, dy, da);
        }
        return motionType(static_cast<double>(dx), static_cast<double>(dy),
                          static_cast<double>(da));
    }

    void command(JitterquellCommand id) {
        GilReleased release;
        std::lock_guard<std::mutex> lock(cycleMutex);
        stabiliser.executeCommand(id);
    }

    int processingTimeUs() { return static_cast<int>(stabiliser.getParam(PROCESSING_TIME_MKS)); }
    bool enabled() { return stabiliser.getParam(ENABLE) != 0.0f; }

    std::string repr() {
        std::string text = "jitterquell.Stabiliser(";
        bool first = true;
        for (const std::string& name : writableParamNames()) {
            const ParamInfo& info = *findParam(name);
            text += (first ? "" : ", ") + name + "=" + std::string(py::repr(parameter(info)));
            first = false;
        }
        return text + ")";
    }

private:
    static Frame frameOver(void* bytes, const Picture& picture, Fourcc fourcc) {
        Frame f;
        f.width = picture.width;
        f.height = picture.height;
        f.fourcc = fourcc;
        f.size = picture.bytes;
        f.data = static_cast<uint8_t*>(bytes);
        return f;
    }

    static std::string refusal(const Picture& picture, const FormatInfo& format, int factor) {
        return "the stabiliser refused the " + std::to_string(picture.width) + "x" +
               std::to_string(picture.height) + " " + format.name +
               " frame: for types 1 and 2 each side must be at least scale_factor (" +
               std::to_string(factor) + ") pixels";
    }

    static py::array checkedOut(const py::object& out, const py::array& frame,
                                const Picture& picture) {
        if (!py::isinstance<py::array>(out)) {
            throw py::type_error("out must be a numpy array of dtype uint8, got " +
                                 std::string(py::str(py::type::of(out).attr("__name__"))));
        }
        auto target = py::reinterpret_borrow<py::array>(out);
        checkArray(target, "out");
        if (target.ndim() != frame.ndim() ||
            !std::equal(frame.shape(), frame.shape() + frame.ndim(), target.shape())) {
            throw py::value_error("out must have the frame's shape " + shapeText(frame) + ", got " +
                                  shapeText(target));
        }
        if (!target.writeable()) {
            throw py::value_error("out is read-only");
        }
        const auto* f0 = static_cast<const uint8_t*>(frame.data());
        const auto* o0 = static_cast<const uint8_t*>(target.data());
        if (o0 < f0 + picture.bytes && f0 < o0 + picture.bytes) {
            throw py::value_error(
                "out shares memory with frame; the result needs an array of its own");
        }
        return target;
    }

    static bool sameGeometry(const Frame& a, const Frame& b) {
        return a.width == b.width && a.height == b.height && a.fourcc == b.fourcc &&
               a.size == b.size;
    }

    // One cycle into dst, the array the call returns. When dst is the array the last call
    // wrote into, the library writes straight into it; otherwise it writes into `result`
    // (which first takes over the previous output if that is in the held array) and the
    // result is copied into dst. Either way dst becomes the held array.
    bool cycle(const Frame& src, Frame& dst, PyObject*& spare, PyObject*& dropped) {
        if (heldArray != nullptr && held.data == dst.data && sameGeometry(held, dst)) {
            uint8_t* outBytes = dst.data;
            if (!stabiliser.stabilise(src, dst)) {
                return false;
            }
            if (dst.data != outBytes) {
                // The library rebuilt the destination (it does so only for another geometry,
                // which the checks rule out): its bytes still belong in out.
                std::memcpy(outBytes, dst.data, dst.size);
                const Frame rebuilt = std::move(dst);
                dst = frameOver(outBytes, Picture{rebuilt.width, rebuilt.height, rebuilt.size},
                                rebuilt.fourcc);
            }
            outputInHeld = true;
            return true;
        }
        if (outputInHeld) {
            if (!sameGeometry(held, result)) {
                result = Frame(held.width, held.height, held.fourcc);
            }
            if (result.data != nullptr && result.size == held.size) {
                std::memcpy(result.data, held.data, held.size);
            }
            outputInHeld = false;
        }
        if (!stabiliser.stabilise(src, result)) {
            return false;
        }
        std::memcpy(dst.data, result.data, dst.size);
        dropped = heldArray;
        heldArray = spare;
        spare = nullptr;
        held = frameOver(dst.data, Picture{dst.width, dst.height, dst.size}, dst.fourcc);
        return true;
    }

    JitterquellOpenCv stabiliser;
    std::mutex cycleMutex;
    Frame result;                  // the library's destination when out is not passed back
    PyObject* heldArray{nullptr};  // the array the last call wrote into (a reference), or null
    Frame held;                    // header over heldArray's bytes; never owns them
    bool outputInHeld{false};      // the last cycle wrote into heldArray, not into `result`
};

const char* kModuleDoc = R"doc(Real-time video stabilisation of numpy frames.

A Stabiliser takes one frame per call, in the camera's own pixel format, and returns it moved so
that the shaking of the camera is taken out; it holds no frame back. Typical loop:

    import cv2, jitterquell
    stabiliser = jitterquell.Stabiliser()
    capture = cv2.VideoCapture(0)
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        steady = stabiliser.stabilise(frame)          # BGR24, as OpenCV delivers it
        cv2.imshow("steady", steady)
        if cv2.waitKey(1) == 27:
            break

formats lists the accepted pixel format names, parameters describes every parameter (kind,
range, construction and recommended value, unit), smoothing_presets the named smoothing
strengths.)doc";

const char* kStabiliserDoc = R"doc(Stabiliser(*, smoothing=None, **params)

A video stabiliser: call stabilise() once per frame, in order, with no look-ahead.

@PARAMS@

The defaults are the file tool's measured best: type 2 (shift and rotation) with filter
coefficients 0.96 (the "normal" preset); every other parameter has the library's construction
value. The library's own construction values (adaptive smoothing, coefficients 0) are
Stabiliser(**jitterquell.construction_values()).

A value outside a parameter's range raises ValueError naming the range; an unknown keyword
raises TypeError.

Threads: stabilise() releases the GIL while the library works, so stabilisers in different
threads run side by side. Calls on one stabiliser from several threads are serialised.)doc";

const char* kStabiliseDoc =
    R"doc(Stabilises one frame and returns the result, an array of the frame's shape and dtype.

frame: a C-contiguous uint8 array shaped as the format's picture:
  BGR24, RGB24, YUV24     H x W x 3
  GRAY                    H x W or H x W x 1
  NV12, NV21, YU12 (I420), YV12
                          (H*3/2) x W: the luma rows, then the chroma rows, as
                          cv2.cvtColor(..., cv2.COLOR_BGR2YUV_I420) and camera APIs give them;
                          width and height even
  YUYV (YUY2), UYVY       H x W x 2; width even
format: one of jitterquell.formats; case is ignored.
out: an array of the frame's shape to write the result into; it is returned. Nothing is
  allocated per call then. It must not share memory with frame.

With a transparent border (the default) the area that the moved picture leaves uncovered shows
the previous output; otherwise it is cleared to zero. An array returned earlier never changes
afterwards unless it is passed back as out. Passed back (the array the last call returned), out
is written in place with no copy, as the library's own destination frame is: its uncovered area
keeps what it holds, the previous output and anything drawn on it since. A new array (out=None)
or another out gets the previous output as the stabiliser made it.

Raises TypeError for a dtype other than uint8, ValueError for a wrong shape, an unknown format,
a non-contiguous array, a frame too large for the library (a side over 2147483647 pixels or a
picture over 4294967295 bytes), an out of the wrong shape or sharing memory with frame, or a
frame the library refuses (for types 1 and 2 each side must be at least scale_factor pixels).

A daemon thread still inside this call when the interpreter exits is stopped there: it never
returns to Python, and the process exits normally around it.)doc";

}  // namespace

PYBIND11_MODULE(jitterquell, m) {
    m.doc() = kModuleDoc;
    m.attr("__version__") = JitterquellOpenCv::getVersion();

    py::tuple names(acceptedFormatNames().size());
    {
        size_t i = 0;
        for (const std::string& n : acceptedFormatNames()) {
            names[i++] = py::str(n);
        }
    }
    m.attr("formats") = names;

    py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    py::object motionType = namedtuple("Motion", py::make_tuple("dx", "dy", "angle"));
    motionType.attr("__doc__") =
        "Compensation applied to the last frame: dx, dy in pixels (positive right and down), "
        "angle in radians (positive clockwise on the screen).";
    motionType.attr("__module__") = "jitterquell";
    m.attr("Motion") = motionType;

    py::object paramType =
        namedtuple("Parameter", py::make_tuple("name", "kind", "minimum", "maximum", "construction",
                                               "recommended", "unit", "description", "range"));
    paramType.attr("__doc__") = "One parameter of the stabiliser, as the library describes it.";
    paramType.attr("__module__") = "jitterquell";
    m.attr("Parameter") = paramType;

    int paramCount = 0;
    const ParamInfo* infos = paramInfos(paramCount);
    py::dict parameters;
    py::dict construction;
    for (int i = 0; i < paramCount; ++i) {
        const ParamInfo& info = infos[i];
        if (!info.writable) {
            continue;
        }
        const char* kind = info.kind == ParamKind::Integer   ? "int"
                           : info.kind == ParamKind::Boolean ? "bool"
                                                             : "float";
        parameters[info.name] =
            paramType(info.name, kind, valueOf(info, static_cast<float>(info.minValue)),
                      valueOf(info, static_cast<float>(info.maxValue)),
                      valueOf(info, static_cast<float>(info.constructionValue)),
                      valueOf(info, static_cast<float>(info.recommendedValue)), info.unit,
                      info.description, info.rangeText);
        construction[info.name] = valueOf(info, static_cast<float>(info.constructionValue));
    }
    m.attr("parameters") = parameters;
    m.def(
        "construction_values", [construction]() { return construction.attr("copy")(); },
        "The library's construction value of every writable parameter, as a dict of keyword "
        "arguments: Stabiliser(**construction_values()) behaves as a new C++ stabiliser.");

    int presetCount = 0;
    const SmoothingPreset* presets = smoothingPresets(presetCount);
    py::dict presetDict;
    for (int i = 0; i < presetCount; ++i) {
        presetDict[presets[i].name] = shortestDouble(presets[i].coefficient);
    }
    m.attr("smoothing_presets") = presetDict;

    // The class text names the parameters and presets as the library's tables list them.
    const std::string paragraph =
        "Keyword arguments are the library's parameters in snake case, each also a read/write "
        "attribute: " +
        joined(writableParamNames()) +
        ". smoothing= sets the three filter coefficients at once, to a coefficient from 0 "
        "(adaptive) to 1 or to a preset name: " +
        joined(presetNames()) +
        ". Keywords that name a coefficient override smoothing=. jitterquell.parameters gives "
        "each parameter's kind, range, unit and values.";
    std::string classDoc = kStabiliserDoc;
    classDoc.replace(
        classDoc.find("@PARAMS@"), 8,
        py::module_::import("textwrap").attr("fill")(paragraph, 96).cast<std::string>());
    // pybind11 keeps the pointer it is given: the text lives as long as the module.
    static const std::string classDocText = classDoc;
    py::class_<Stabiliser> cls(m, "Stabiliser", classDocText.c_str());
    cls.def(py::init([](const py::object& smoothing, const py::kwargs& kwargs) {
                auto s = std::make_unique<Stabiliser>();
                if (!smoothing.is_none()) {
                    s->setSmoothing(smoothing);
                }
                for (const auto& item : kwargs) {
                    const std::string name = item.first.cast<std::string>();
                    const ParamInfo* info = findParam(name);
                    if (info == nullptr) {
                        throw py::type_error(
                            "Stabiliser() got an unexpected keyword argument '" + name +
                            "'; parameters: " + joined(writableParamNames()) + ", smoothing");
                    }
                    s->setParameter(*info, item.second);
                }
                return s;
            }),
            py::kw_only(), py::arg("smoothing") = py::none());

    for (int i = 0; i < paramCount; ++i) {
        const ParamInfo& info = infos[i];
        if (!info.writable) {
            continue;
        }
        std::string doc =
            std::string(info.description) + " Accepted: " + info.rangeText + ". Default " +
            std::string(py::repr(valueOf(info, static_cast<float>(info.recommendedValue)))) + ".";
        const ParamInfo* p = &info;
        cls.def_property(
            info.name, [p](Stabiliser& s) { return s.parameter(*p); },
            [p](Stabiliser& s, const py::object& v) { s.setParameter(*p, v); }, doc.c_str());
    }

    cls.def_property(
        "smoothing", &Stabiliser::smoothing, &Stabiliser::setSmoothing,
        "The common filter coefficient of x, y and angle, or None when they differ. Set it to a "
        "coefficient from 0 (adaptive) to 1 or to a preset name (light, normal, strong, lock, "
        "adaptive).");
    cls.def("stabilise", &Stabiliser::stabilise, py::arg("frame"), py::arg("format") = "BGR24",
            py::arg("out") = py::none(), kStabiliseDoc);
    cls.def_property_readonly(
        "motion", [motionType](Stabiliser& s) { return s.offsets(motionType); },
        "Motion(dx, dy, angle): the compensation applied to the last frame, pixels and radians; "
        "zeros before the first frame and after reset().");
    cls.def_property_readonly("processing_time_us", &Stabiliser::processingTimeUs,
                              "Microseconds the library took for the last stabilise() call, "
                              "as it measures them itself.");
    cls.def_property_readonly("enabled", &Stabiliser::enabled,
                              "True while stabilisation is on (see turn_on(), turn_off()).");
    cls.def(
        "reset", [](Stabiliser& s) { s.command(RESET); },
        "Forgets the motion history: the next frame starts a new steady view.");
    cls.def(
        "turn_on", [](Stabiliser& s) { s.command(ON); },
        "Switches stabilisation on; when it was off, the motion history starts afresh.");
    cls.def(
        "turn_off", [](Stabiliser& s) { s.command(OFF); },
        "Switches stabilisation off: frames pass through unchanged. When it was on, the motion "
        "history is cleared.");
    cls.def("__repr__", &Stabiliser::repr);
}
