// The public tables: the parameter table that drives init, setParam and getParam, the
// smoothing presets, and the pixel-format records with their plane layouts.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "FrameFormat.h"
#include "JitterquellOpenCv.h"
#include "JitterquellParamTable.h"
#include "TestSupport.h"

namespace qv {
namespace quell {
namespace {

// Copies the table into a vector: paramInfos writes the row count through its reference argument,
// and the pointer plus that count gives the end of the range.
std::vector<ParamInfo> allParams() {
    int count = 0;
    const ParamInfo* infos = paramInfos(count);
    return std::vector<ParamInfo>(infos, infos + count);
}

// Selects the rows that the parameterised tests below run on, so a row that becomes writable is
// tested without being listed here.
std::vector<ParamInfo> writableParams() {
    std::vector<ParamInfo> out;
    for (const ParamInfo& p : allParams()) {
        if (p.writable) {
            out.push_back(p);
        }
    }
    return out;
}

// Identifiers run from 1 to 20 without a gap and row i holds identifier i + 1, so 0 and 21 are the
// nearest values with no row and must give null.
TEST(ParamTable, HasEveryIdentifierOnceInOrder) {
    const std::vector<ParamInfo> params = allParams();
    ASSERT_EQ(params.size(), 20u);
    std::set<std::string> names;
    for (size_t i = 0; i < params.size(); ++i) {
        EXPECT_EQ(static_cast<int>(params[i].id), static_cast<int>(i) + 1);
        EXPECT_EQ(paramInfo(params[i].id)->id, params[i].id);
        // insert reports false in second for a name already present. Names must stay unique for
        // another reason too: they become the test name suffixes in the instantiation below.
        EXPECT_TRUE(names.insert(params[i].name).second) << params[i].name;
        EXPECT_LE(params[i].minValue, params[i].maxValue) << params[i].name;
    }
    EXPECT_EQ(paramInfo(static_cast<JitterquellParam>(0)), nullptr);
    EXPECT_EQ(paramInfo(static_cast<JitterquellParam>(21)), nullptr);
}

TEST(ParamTable, RowsSayWhatTheStabiliserAccepts) {
    const ParamInfo* scale = paramInfo(SCALE_FACTOR);
    EXPECT_STREQ(scale->name, "scale_factor");
    EXPECT_EQ(scale->kind, ParamKind::Integer);
    EXPECT_EQ(scale->minValue, 1.0);
    EXPECT_EQ(scale->maxValue, 8.0);
    EXPECT_EQ(scale->constructionValue, 1.0);
    EXPECT_STREQ(scale->rangeText, "1 to 8");

    const ParamInfo* limit = paramInfo(X_OFFSET_LIMIT);
    EXPECT_EQ(limit->minValue, 1.0);
    EXPECT_EQ(limit->maxValue, 1024.0);
    EXPECT_STREQ(limit->unit, "px");

    const ParamInfo* angle = paramInfo(A_OFFSET_LIMIT);
    EXPECT_EQ(angle->kind, ParamKind::Real);
    EXPECT_EQ(angle->maxValue, 89.0);
    // The table holds doubles, and 0.2 as a double is not equal to 0.2f widened. Narrowing first
    // makes the exact comparison valid.
    EXPECT_EQ(static_cast<float>(angle->constructionValue), 0.2f);

    const ParamInfo* coeff = paramInfo(Y_FILTER_COEFF);
    EXPECT_EQ(coeff->constructionValue, 0.0);
    EXPECT_EQ(static_cast<float>(coeff->recommendedValue), 0.96f);

    EXPECT_EQ(paramInfo(ENABLE)->kind, ParamKind::Boolean);
    EXPECT_EQ(paramInfo(TYPE)->maxValue, 2.0);
    EXPECT_EQ(paramInfo(TYPE)->constructionValue, 2.0);
    for (JitterquellParam id : {INSTANT_X_OFFSET, INSTANT_Y_OFFSET, INSTANT_A_OFFSET, RESERVED_17,
                                RESERVED_18, PROCESSING_TIME_MKS, RESERVED_20}) {
        EXPECT_FALSE(paramInfo(id)->writable) << paramInfo(id)->name;
    }
}

// The value just outside a bound, as setParam receives it: a float one whole step away for
// whole kinds (which are truncated first), the next float for real ones.
float justBelow(const ParamInfo& p) {
    const float bound = static_cast<float>(p.minValue);
    // The subtraction is done in double and then rounded to float, where a large bound can swallow
    // it. For -2147483648 the step rounds back to the bound itself, so step >= bound holds and
    // nextafter gives -2147483904 instead. A minimum of 1 simply gives 0.
    const float step = static_cast<float>(p.minValue - 1.0);
    return p.kind == ParamKind::Real || step >= bound ? std::nextafter(bound, -INFINITY) : step;
}

float justAbove(const ParamInfo& p) {
    const float bound = static_cast<float>(p.maxValue);
    // A whole kind needs the full step because 8.5 would be truncated to 8 and accepted, while 9
    // is refused. A maximum of 2147483647 becomes 2147483648 as a float, and adding 1 does not
    // move it, so nextafter supplies 2147483904.
    const float step = static_cast<float>(p.maxValue + 1.0);
    return p.kind == ParamKind::Real || step <= bound ? std::nextafter(bound, INFINITY) : step;
}

// Holds no state of its own; GetParam hands each test one table row, and both TEST_P bodies below
// run once for each writable row.
class WritableRow : public ::testing::TestWithParam<ParamInfo> {};

TEST_P(WritableRow, SetParamTakesBothBoundsAndRefusesJustOutside) {
    const ParamInfo& p = GetParam();
    JitterquellOpenCv s;
    // Has to come before the first setParam, as it checks what an untouched object reports.
    EXPECT_EQ(s.getParam(p.id), static_cast<float>(p.constructionValue));
    // The minimum goes first and the maximum last, so the maximum is the stored value that the
    // final check expects to survive the refusals.
    for (const double bound : {p.minValue, p.maxValue}) {
        EXPECT_TRUE(s.setParam(p.id, static_cast<float>(bound))) << bound;
        EXPECT_EQ(s.getParam(p.id), static_cast<float>(bound));
    }
    const float below = justBelow(p);
    const float above = justAbove(p);
    EXPECT_FALSE(s.setParam(p.id, below)) << below;
    EXPECT_FALSE(s.setParam(p.id, above)) << above;
    // NaN compares false with everything, so a range check written as v < min || v > max would let
    // it through.
    EXPECT_FALSE(s.setParam(p.id, NAN));
    EXPECT_EQ(s.getParam(p.id), static_cast<float>(p.maxValue));  // refusals change nothing
}

// The same bounds through init: a record of construction values with the one field at a
// bound is accepted, just outside refused.
TEST_P(WritableRow, InitTakesBothBoundsAndRefusesJustOutside) {
    const ParamInfo& p = GetParam();
    if (p.kind == ParamKind::Boolean) {
        GTEST_SKIP() << "a bool field has no value outside its range";
    }
    JitterquellOpenCv probe;
    JitterquellParams base;
    probe.getParams(base);
    // Builds a record with one field changed: writer starts from the construction values, setParam
    // stores v by identifier, and getParams reads the whole record back. A separate, fresh target
    // then judges the record, so nothing left in writer affects the result.
    const auto withValue = [&](double v) {
        JitterquellOpenCv target;
        JitterquellOpenCv writer;
        // setParam writes the field; getParams hands the record to init.
        JitterquellParams record = base;
        if (!writer.init(record)) {
            ADD_FAILURE() << "construction values refused";
        }
        writer.setParam(p.id, static_cast<float>(v));
        writer.getParams(record);
        return std::make_pair(target.init(record), record);
    };
    EXPECT_TRUE(withValue(p.minValue).first);
    EXPECT_TRUE(withValue(p.maxValue).first);

    // Fields are assigned directly here because setParam refuses such values and so could not
    // produce the record. Starting from base leaves one field out of range, and a refusal can only
    // be due to that field.
    JitterquellParams outside = base;
    bool haveOutside = false;
    // Each case leaves the range on one side only. Whole fields move by one in integer arithmetic,
    // for example 8 + 1 = 9 for the scale factor and 1 - 1 = 0 for the x limit; real fields take
    // the adjacent float.
    switch (p.id) {
        case SCALE_FACTOR:
            outside.scaleFactor = static_cast<int32_t>(p.maxValue) + 1;
            haveOutside = true;
            break;
        case X_OFFSET_LIMIT:
            outside.xOffsetLimit = static_cast<int32_t>(p.minValue) - 1;
            haveOutside = true;
            break;
        case Y_OFFSET_LIMIT:
            outside.yOffsetLimit = static_cast<int32_t>(p.maxValue) + 1;
            haveOutside = true;
            break;
        case TYPE:
            outside.type = static_cast<int32_t>(p.minValue) - 1;
            haveOutside = true;
            break;
        case A_OFFSET_LIMIT:
            outside.aOffsetLimit = justAbove(p);
            haveOutside = true;
            break;
        case X_FILTER_COEFF:
            outside.xFilterCoeff = justBelow(p);
            haveOutside = true;
            break;
        case Y_FILTER_COEFF:
            outside.yFilterCoeff = justAbove(p);
            haveOutside = true;
            break;
        case A_FILTER_COEFF:
            outside.aFilterCoeff = justBelow(p);
            haveOutside = true;
            break;
        case CONST_A_OFFSET:
            // Infinity lies above every finite bound, so this case does not depend on the maximum
            // in the row.
            outside.constAOffset = INFINITY;
            haveOutside = true;
            break;
        default:
            break;  // the whole offsets take every int32 in a record
    }
    // For rows that reach the default case, outside is still equal to base, which init accepts, so
    // the refusal must not be expected there.
    if (haveOutside) {
        JitterquellOpenCv s;
        EXPECT_FALSE(s.init(outside));
    }
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores, as scale_factor does.
INSTANTIATE_TEST_SUITE_P(Rows, WritableRow, ::testing::ValuesIn(writableParams()),
                         [](const ::testing::TestParamInfo<ParamInfo>& info) {
                             return std::string(info.param.name);
                         });

// Covers the rows that writableParams leaves out of the parameterised tests.
TEST(ParamTable, ReadOnlyRowsAreRefusedBySetParam) {
    JitterquellOpenCv s;
    for (const ParamInfo& p : allParams()) {
        if (!p.writable) {
            EXPECT_FALSE(s.setParam(p.id, 0.0f)) << p.name;
        }
    }
}

// The extremes go in through a record because setParam takes a float, which cannot hold INT32_MAX
// exactly.
TEST(ParamTable, WholeOffsetsTakeEveryInt32InARecord) {
    JitterquellOpenCv s;
    JitterquellParams record;
    s.getParams(record);
    record.constXOffset = INT32_MAX;
    record.constYOffset = INT32_MIN;
    EXPECT_TRUE(s.init(record));
}

TEST(ParamTable, RecommendedParamsAreTheRecommendedColumn) {
    JitterquellOpenCv s;
    // Stops the test if the record is refused, since the values read below would then not come
    // from it.
    ASSERT_TRUE(s.init(recommendedParams()));
    for (const ParamInfo& p : allParams()) {
        if (p.writable) {
            EXPECT_EQ(s.getParam(p.id), static_cast<float>(p.recommendedValue)) << p.name;
        }
    }
}

TEST(SmoothingPresets, AreTheFiveNamedCoefficients) {
    int count = 0;
    const SmoothingPreset* presets = smoothingPresets(count);
    // This must be an assertion that stops the test: the loop runs to count, and a larger count
    // would read past the five entries of expected.
    ASSERT_EQ(count, 5);
    const std::pair<const char*, float> expected[] = {
        {"light", 0.9f}, {"normal", 0.96f}, {"strong", 0.98f}, {"lock", 1.0f}, {"adaptive", 0.0f}};
    for (int i = 0; i < count; ++i) {
        EXPECT_STREQ(presets[i].name, expected[i].first);
        EXPECT_EQ(presets[i].coefficient, expected[i].second);
        JitterquellOpenCv s;
        EXPECT_TRUE(s.setParam(X_FILTER_COEFF, presets[i].coefficient)) << presets[i].name;
    }
}

TEST(FormatTable, RowsDescribeTheFormats) {
    const FormatInfo* nv12 = formatInfo(NV12);
    ASSERT_NE(nv12, nullptr);
    EXPECT_STREQ(nv12->name, "NV12");
    EXPECT_EQ(nv12->planeCount, 2);
    EXPECT_EQ(nv12->chromaShiftX, 1);
    EXPECT_EQ(nv12->chromaShiftY, 1);
    EXPECT_EQ(nv12->shiftAlignX, 2);
    EXPECT_EQ(nv12->shiftAlignY, 2);
    EXPECT_FALSE(nv12->subpixel);

    // The bytes of this packed format run U, Y, V, Y, so luma sits at bytes 1, 3, 5 and so on:
    // offset 1, step 2.
    const FormatInfo* uyvy = formatInfo(UYVY);
    EXPECT_EQ(uyvy->bytesPerPixel, 2);
    EXPECT_EQ(uyvy->lumaOffset, 1);
    EXPECT_EQ(uyvy->lumaStep, 2);

    const FormatInfo* rgb = formatInfo(RGB24);
    EXPECT_EQ(rgb->lumaOffset, -1);  // luma is computed
    EXPECT_TRUE(rgb->subpixel);
    EXPECT_TRUE(formatInfo(JPEG)->compressed);
    EXPECT_EQ(formatInfo(static_cast<Fourcc>(0x30303030)), nullptr);
}

// Every raw format's planes lie inside its buffer, one after the other, without overlap.
TEST(FormatTable, LayoutsFitTheBufferWithoutOverlap) {
    int count = 0;
    const FormatInfo* formats = formatInfos(count);
    std::set<uint32_t> seen;
    for (int i = 0; i < count; ++i) {
        const FormatInfo& f = formats[i];
        EXPECT_TRUE(seen.insert(f.fourcc).second) << f.name;
        // Comparing addresses shows that the lookup returns the table's own row and not a copy.
        EXPECT_EQ(formatInfo(f.fourcc), &formats[i]);
        // The odd sizes exercise the rounding of halved chroma dimensions, down to a single pixel.
        for (const auto& size : {std::make_pair(16u, 8u), std::make_pair(15u, 7u),
                                 std::make_pair(1u, 1u), std::make_pair(33u, 2u)}) {
            const FrameLayout layout = frameLayout(f.fourcc, size.first, size.second);
            EXPECT_EQ(layout.planeCount, f.planeCount) << f.name;
            uint32_t length = 0;
            ASSERT_TRUE(frameBufferLength(f.fourcc, size.first, size.second, length));
            uint64_t end = 0;
            for (int p = 0; p < layout.planeCount; ++p) {
                const PlaneLayout& plane = layout.planes[p];
                // end is where the previous plane stopped. A later start is allowed, so padding
                // between planes passes but overlap does not.
                EXPECT_GE(plane.offset, end) << f.name << " plane " << p;
                // Widening rows to 64 bits before multiplying keeps the product from wrapping.
                end = plane.offset + uint64_t{plane.rows} * plane.rowBytes;
            }
            EXPECT_LE(end, length) << f.name;
            // Compressed data has no fixed number of bytes per row. For the others the first plane
            // is tightly packed: UYVY at width 16 gives 16 * 2 = 32 bytes.
            if (!f.compressed) {
                EXPECT_EQ(layout.planes[0].rowBytes,
                          size.first * static_cast<uint32_t>(f.bytesPerPixel))
                    << f.name;
            }
        }
    }
}

// An odd width: the chroma planes of YU12 and YV12 follow the w * h luma bytes.
TEST(FormatTable, PlanarChromaFollowsTheLumaForOddWidths) {
    for (const Fourcc f : {YU12, YV12}) {
        // Luma takes 15 * 6 = 90 bytes. Halving rounds the chroma width down to 7, and 3 rows of 7
        // make 21 bytes, so the third plane starts at 111. The two formats differ only in the
        // order of U and V, so the same numbers hold for both.
        const FrameLayout layout = frameLayout(f, 15, 6);
        ASSERT_EQ(layout.planeCount, 3);
        EXPECT_EQ(layout.planes[1].offset, 90u);
        EXPECT_EQ(layout.planes[1].rows, 3u);
        EXPECT_EQ(layout.planes[1].rowBytes, 7u);
        EXPECT_EQ(layout.planes[2].offset, 90u + 21u);
    }
}

}  // namespace
}  // namespace quell
}  // namespace qv
