/*
 * Exercises the stabiliser's control surface without passing it a picture: defaults,
 * single-parameter access, whole-record initialisation, commands and the byte buffers that carry
 * both. Expectations are read back through getParam, getParams and getOffsets, while the probe
 * reaches working state, such as sums, offsets and history, that the public calls don't expose.
 * Tables drive the range and decoding checks, so a new boundary usually needs just another row. A
 * buffer is decoded first and then dispatched to setParam or executeCommand, so the later tests
 * rely on the rules the earlier ones establish.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "JitterquellOpenCv.h"
#include "Probe.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

// NaN makes every ordered comparison false, so a check written as "refuse if below or above" would
// let it through. The tables below use it to hold the range checks to refusing it.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The two sets of defaults differ on purpose here: a bare record has a rotation limit of 10 and
// filter coefficients of 0.9, while a new stabiliser reports 0.2 and 0. Passing a default record
// to init therefore changes behaviour.
TEST(ParameterDefaults, RecordAndNewStabiliserHoldTheirOwnValues) {
    JitterquellParams record;
    EXPECT_EQ(record.scaleFactor, 1);
    EXPECT_EQ(record.xOffsetLimit, 150);
    EXPECT_EQ(record.yOffsetLimit, 150);
    EXPECT_EQ(record.aOffsetLimit, 10.0f);
    EXPECT_EQ(record.xFilterCoeff, 0.9f);
    EXPECT_EQ(record.yFilterCoeff, 0.9f);
    EXPECT_EQ(record.aFilterCoeff, 0.9f);
    EXPECT_TRUE(record.enable);
    EXPECT_TRUE(record.transparentBorder);
    EXPECT_EQ(record.type, 2);
    EXPECT_EQ(record.reserved17, 2.0f);
    EXPECT_EQ(record.reserved18, 30.0f);
    EXPECT_EQ(record.reserved20, 0);

    JitterquellOpenCv s;
    EXPECT_EQ(s.getParam(A_OFFSET_LIMIT), 0.2f);
    EXPECT_EQ(s.getParam(X_FILTER_COEFF), 0.0f);
    EXPECT_EQ(s.getParam(TYPE), 2.0f);
    EXPECT_EQ(s.getParam(ENABLE), 1.0f);
    EXPECT_EQ(s.getParam(RESERVED_17), 0.0f);
    EXPECT_EQ(s.getParam(RESERVED_18), 0.0f);
    // The cycle snapshot keeps the record defaults until the first accepted frame.
    EXPECT_EQ(P::cycleParams(s).aOffsetLimit, 10.0f);
    EXPECT_EQ(P::cycleParams(s).xFilterCoeff, 0.9f);
    EXPECT_EQ(P::scaleX(s), 1.0);
    EXPECT_EQ(P::procWidth(s), 0);
    EXPECT_EQ(P::blockSums(s), nullptr);
}

// One setParam call and its outcome. For an accepted value readBack is what remains after
// truncation, so it can differ from value.
struct SetCase {
    JitterquellParam id;
    float value;
    bool accepted;
    float readBack;  // getParam afterwards (the unchanged default when refused)
};

class SetParamTable : public ::testing::TestWithParam<SetCase> {};

// GetParam with a capital G is GoogleTest's accessor for the table row, while getParam is the
// stabiliser's own.
TEST_P(SetParamTable, RangeCheckAndTruncation) {
    const SetCase& c = GetParam();
    JitterquellOpenCv s;
    JitterquellParams before;
    s.getParams(before);
    EXPECT_EQ(s.setParam(c.id, c.value), c.accepted);
    EXPECT_EQ(s.getParam(c.id), c.readBack);
    if (!c.accepted) {
        JitterquellParams after;
        s.getParams(after);
        // Comparing the whole record by bytes shows that a refused value left every other field
        // alone too, not just the one addressed.
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    }
}

// Integer parameters are truncated toward zero and judged by the result: scale 8.7 is stored as 8,
// scale 0.9 becomes 0 and is refused, and enable -0.5 becomes 0 and is accepted. Float parameters
// are judged as given, so a rotation limit of 89.5 fails against 89. Values such as 3e9 don't fit
// a 32-bit integer, and converting them would be undefined, so they must be refused before the
// cast. Instant offsets, processing time and the reserved fields can't be set this way at all.
INSTANTIATE_TEST_SUITE_P(
    Table, SetParamTable,
    ::testing::Values(
        SetCase{SCALE_FACTOR, 0.0f, false, 1.0f}, SetCase{SCALE_FACTOR, 9.0f, false, 1.0f},
        SetCase{SCALE_FACTOR, 8.7f, true, 8.0f}, SetCase{SCALE_FACTOR, 0.9f, false, 1.0f},
        SetCase{SCALE_FACTOR, kNaN, false, 1.0f}, SetCase{SCALE_FACTOR, 3e9f, false, 1.0f},
        SetCase{X_OFFSET_LIMIT, 1024.0f, true, 1024.0f},
        SetCase{X_OFFSET_LIMIT, 1025.0f, false, 150.0f}, SetCase{Y_OFFSET_LIMIT, 1.0f, true, 1.0f},
        SetCase{Y_OFFSET_LIMIT, 0.5f, false, 150.0f}, SetCase{A_OFFSET_LIMIT, 89.0f, true, 89.0f},
        SetCase{A_OFFSET_LIMIT, 89.5f, false, 0.2f}, SetCase{A_OFFSET_LIMIT, -0.001f, false, 0.2f},
        SetCase{A_OFFSET_LIMIT, kNaN, false, 0.2f}, SetCase{X_FILTER_COEFF, 1.0f, true, 1.0f},
        SetCase{Y_FILTER_COEFF, 0.95f, true, 0.95f}, SetCase{A_FILTER_COEFF, 1.01f, false, 0.0f},
        SetCase{X_FILTER_COEFF, -0.1f, false, 0.0f}, SetCase{Y_FILTER_COEFF, kNaN, false, 0.0f},
        SetCase{ENABLE, 0.5f, true, 0.0f}, SetCase{ENABLE, 1.9f, true, 1.0f},
        SetCase{ENABLE, -0.5f, true, 0.0f}, SetCase{ENABLE, -1.0f, false, 1.0f},
        SetCase{ENABLE, 2.0f, false, 1.0f}, SetCase{TRANSPARENT_BORDER, 0.0f, true, 0.0f},
        SetCase{TRANSPARENT_BORDER, kNaN, false, 1.0f}, SetCase{CONST_X_OFFSET, -3.7f, true, -3.0f},
        SetCase{CONST_Y_OFFSET, 12.2f, true, 12.0f}, SetCase{CONST_X_OFFSET, kNaN, false, 0.0f},
        SetCase{CONST_Y_OFFSET, 1e10f, false, 0.0f}, SetCase{CONST_A_OFFSET, -0.25f, true, -0.25f},
        SetCase{CONST_A_OFFSET, kNaN, false, 0.0f},
        SetCase{CONST_A_OFFSET, std::numeric_limits<float>::infinity(), false, 0.0f},
        SetCase{INSTANT_X_OFFSET, 5.0f, false, 0.0f}, SetCase{INSTANT_Y_OFFSET, 5.0f, false, 0.0f},
        SetCase{INSTANT_A_OFFSET, 5.0f, false, 0.0f}, SetCase{TYPE, 0.0f, true, 0.0f},
        SetCase{TYPE, 2.9f, true, 2.0f}, SetCase{TYPE, 3.0f, false, 2.0f},
        SetCase{TYPE, -1.0f, false, 2.0f}, SetCase{RESERVED_17, 1.0f, false, 0.0f},
        SetCase{RESERVED_18, 1.0f, false, 0.0f}, SetCase{PROCESSING_TIME_MKS, 1.0f, false, 0.0f},
        SetCase{RESERVED_20, 1.0f, false, 0.0f},
        SetCase{static_cast<JitterquellParam>(0), 1.0f, false, -1.0f},
        SetCase{static_cast<JitterquellParam>(21), 1.0f, false, -1.0f}),
    [](const ::testing::TestParamInfo<SetCase>& info) {
        // Identifiers repeat across rows, so the row index is appended to keep the test names
        // unique, which GoogleTest requires.
        return "id" + std::to_string(static_cast<int>(info.param.id)) + "_case" +
               std::to_string(info.index);
    });

// Nearly every field gets a distinct value, so an identifier wired to the wrong field shows up as
// a mismatch.
TEST(GetParam, EveryIdentifierReadsItsField) {
    JitterquellOpenCv s;
    JitterquellParams p;
    p.scaleFactor = 2;
    p.xOffsetLimit = 3;
    p.yOffsetLimit = 4;
    p.aOffsetLimit = 0.5f;
    p.xFilterCoeff = 0.25f;
    p.yFilterCoeff = 0.75f;
    p.aFilterCoeff = 0.125f;
    p.enable = false;
    p.transparentBorder = true;
    p.constXOffset = -7;
    p.constYOffset = 8;
    p.constAOffset = 0.0625f;
    // These three are decoys: getParam must report the live offsets set through the probe below,
    // not the values stored in the record.
    p.instantXOffset = 99;
    p.instantYOffset = 98;
    p.instantAOffset = 0.5f;
    p.type = 1;
    p.reserved17 = 17.5f;
    p.reserved18 = 18.5f;
    p.processingTimeMks = 1234;
    p.reserved20 = 20;
    ASSERT_TRUE(s.init(p));
    // The working offsets are doubles and are narrowed to float on reading, hence the comparison
    // with -2.7f further down.
    P::offsetX(s) = -2.7;
    P::offsetY(s) = 3.25;
    P::offsetA(s) = 0.125;

    // Ordered by identifier, with identifier 1 at index 0. Entry 15 is 0 although the working
    // rotation is 0.125, because the record selects type 1.
    const std::vector<float> expected = {2.0f, 3.0f, 4.0f,  0.5f,  0.25f,   0.75f, 0.125f,
                                         0.0f, 1.0f, -7.0f, 8.0f,  0.0625f, -2.7f, 3.25f,
                                         0.0f, 1.0f, 17.5f, 18.5f, 1234.0f, 20.0f};
    for (int id = 1; id <= 20; ++id) {
        EXPECT_EQ(s.getParam(static_cast<JitterquellParam>(id)), expected[id - 1]) << "id " << id;
    }
    // The applied rotation is reported only for type 2, while getOffsets always reports it.
    ASSERT_TRUE(s.setParam(TYPE, 2.0f));
    EXPECT_EQ(s.getParam(INSTANT_A_OFFSET), 0.125f);
    ASSERT_TRUE(s.setParam(TYPE, 0.0f));
    EXPECT_EQ(s.getParam(INSTANT_A_OFFSET), 0.0f);
    float dx = 0, dy = 0, da = 0;
    s.getOffsets(dx, dy, da);
    EXPECT_EQ(dx, -2.7f);
    EXPECT_EQ(dy, 3.25f);
    EXPECT_EQ(da, 0.125f);
    // Identifiers on either side of 1 to 20, and a negative one, read as -1 instead of touching a
    // field.
    EXPECT_EQ(s.getParam(static_cast<JitterquellParam>(0)), -1.0f);
    EXPECT_EQ(s.getParam(static_cast<JitterquellParam>(21)), -1.0f);
    EXPECT_EQ(s.getParam(static_cast<JitterquellParam>(-5)), -1.0f);
}

TEST(Init, StoresAValidRecordWholeWithoutResetting) {
    JitterquellOpenCv s;
    // A non-zero sum planted before init shows that loading a record leaves the accumulated motion
    // in place; clearing it takes a command.
    P::sumX(s) = 12.5;
    JitterquellParams p;
    // setParam refuses processing time and reserved field 20, yet init stores them as part of the
    // record.
    p.processingTimeMks = 77;
    p.reserved20 = 5;
    EXPECT_TRUE(s.init(p));
    JitterquellParams out;
    s.getParams(out);
    EXPECT_EQ(std::memcmp(&out, &p, sizeof p), 0);
    EXPECT_EQ(P::sumX(s), 12.5);
}

// The spoiler is a plain function pointer, so its lambdas can't capture; they can still use kNaN
// because it has namespace scope.
struct InitCase {
    const char* name;
    void (*spoil)(JitterquellParams&);
};

class InitRefuses : public ::testing::TestWithParam<InitCase> {};

// Each row breaks a single field of an otherwise acceptable default record, so the refusal can be
// pinned on that field. Init must check everything before it stores anything, or the byte
// comparison would find a half-applied record.
TEST_P(InitRefuses, OutOfRangeRecordChangesNothing) {
    JitterquellOpenCv s;
    JitterquellParams before;
    s.getParams(before);
    JitterquellParams bad;
    GetParam().spoil(bad);
    EXPECT_FALSE(s.init(bad));
    JitterquellParams after;
    s.getParams(after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitRefuses,
    ::testing::Values(InitCase{"scale0", [](JitterquellParams& p) { p.scaleFactor = 0; }},
                      InitCase{"scale9", [](JitterquellParams& p) { p.scaleFactor = 9; }},
                      InitCase{"xlimit", [](JitterquellParams& p) { p.xOffsetLimit = 0; }},
                      InitCase{"ylimit", [](JitterquellParams& p) { p.yOffsetLimit = 1025; }},
                      InitCase{"alimit", [](JitterquellParams& p) { p.aOffsetLimit = 90.0f; }},
                      InitCase{"xcoeff", [](JitterquellParams& p) { p.xFilterCoeff = 1.5f; }},
                      InitCase{"ycoeff", [](JitterquellParams& p) { p.yFilterCoeff = kNaN; }},
                      InitCase{"acoeff", [](JitterquellParams& p) { p.aFilterCoeff = -1.0f; }},
                      InitCase{"type", [](JitterquellParams& p) { p.type = 3; }},
                      InitCase{"const", [](JitterquellParams& p) { p.constAOffset = kNaN; }}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return info.param.name; });

// Plants non-zero values in a sample of the working state: a sum, an offset, a history entry well
// inside its array, and two position counters. Tests call it again after each clearing command,
// since the marks are gone by then.
void dirtyState(JitterquellOpenCv& s) {
    P::sumX(s) = 3.0;
    P::offsetY(s) = 4.0;
    P::historyA(s)[200] = 5.0;
    P::historyPos(s) = 9;
    P::curIndex(s) = 1;
}

// True only if all five marks are back to zero. A false result therefore means that at least one
// survived, not that the state is wholly untouched.
bool stateIsClear(JitterquellOpenCv& s) {
    return P::sumX(s) == 0.0 && P::offsetY(s) == 0.0 && P::historyA(s)[200] == 0.0 &&
           P::historyPos(s) == 0 && P::curIndex(s) == 0;
}

TEST(Commands, ResetClearsTheWorkingState) {
    JitterquellOpenCv s;
    dirtyState(s);
    EXPECT_TRUE(s.executeCommand(RESET));
    EXPECT_TRUE(stateIsClear(s));
}

// Clearing depends on the transition, not on the command: ON while already on, or OFF while
// already off, succeeds but keeps the working state.
TEST(Commands, OnAndOffClearOnlyWhenTheSwitchChanges) {
    JitterquellOpenCv s;
    dirtyState(s);
    EXPECT_TRUE(s.executeCommand(ON));  // already on
    EXPECT_FALSE(stateIsClear(s));
    EXPECT_TRUE(s.executeCommand(OFF));
    EXPECT_TRUE(stateIsClear(s));
    EXPECT_EQ(s.getParam(ENABLE), 0.0f);
    dirtyState(s);
    EXPECT_TRUE(s.executeCommand(OFF));  // already off
    EXPECT_FALSE(stateIsClear(s));
    EXPECT_TRUE(s.executeCommand(ON));
    EXPECT_TRUE(stateIsClear(s));
    EXPECT_EQ(s.getParam(ENABLE), 1.0f);
    dirtyState(s);
    EXPECT_TRUE(s.setParam(ENABLE, 0.0f));  // the parameter never resets
    EXPECT_FALSE(stateIsClear(s));
}

TEST(Commands, UnknownCommandIsRefused) {
    JitterquellOpenCv s;
    dirtyState(s);
    // Refusal must also leave the state alone, so an unknown identifier can't act as an accidental
    // reset.
    EXPECT_FALSE(s.executeCommand(static_cast<JitterquellCommand>(4)));
    EXPECT_FALSE(s.executeCommand(static_cast<JitterquellCommand>(0)));
    EXPECT_FALSE(stateIsClear(s));
}

// Expected decoding of one buffer: result 0 is a command, 1 a parameter and -1 invalid. For -1 the
// id and value columns are not compared.
struct BufferCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
    int32_t id;
    float value;
};

// Builds a parameter message: kind byte 1, the bytes 2 and 4, then the identifier and the float's
// bits, both least significant byte first. Identifier 16 with 1.0f gives 1 2 4, 16 0 0 0, 0 0 128
// 63, which is 11 bytes.
std::vector<uint8_t> paramBuffer(int32_t id, float value, size_t length = 11) {
    std::vector<uint8_t> b = {1, 2, 4};
    for (int i = 0; i < 4; ++i) {
        // Shifting as unsigned keeps the byte split well defined for negative identifiers.
        b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(id) >> (8 * i)));
    }
    uint32_t bits;
    // Copying the bytes reads the float's representation without breaking the aliasing rules.
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    // A length of 10 cuts off the last value byte and 12 appends a zero, which yields the
    // wrong-length cases.
    b.resize(length, 0);
    return b;
}

class CommandBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(CommandBuffer, Decodes) {
    const BufferCase& c = GetParam();
    // -9 marks outputs the decoder must not write: a command leaves the parameter identifier
    // alone, a parameter leaves the command identifier alone, and an invalid buffer leaves both.
    JitterquellParam paramId = static_cast<JitterquellParam>(-9);
    JitterquellCommand commandId = static_cast<JitterquellCommand>(-9);
    float value = -9.0f;
    const int32_t result = Jitterquell::decodeCommand(
        c.bytes.data(), static_cast<int32_t>(c.bytes.size()), paramId, commandId, value);
    EXPECT_EQ(result, c.result);
    if (result == 0) {
        EXPECT_EQ(commandId, c.id);
        EXPECT_EQ(paramId, -9);
        EXPECT_EQ(value, 0.0f);
    } else if (result == 1) {
        EXPECT_EQ(paramId, c.id);
        EXPECT_EQ(commandId, -9);
        EXPECT_EQ(value, c.value);
    } else {
        EXPECT_EQ(paramId, -9);
        EXPECT_EQ(commandId, -9);
    }
}

// A parameter message must be exactly 11 bytes, whereas a command needs at least 7 and ignores
// what follows. Decoding does not check that a command exists: bytes 0x10 0x27 give 0x2710, or
// 10000, with result 0. The kind_2 row has 11 bytes so that its length can't be the reason for
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandBuffer,
    ::testing::Values(BufferCase{"reset", {0, 2, 4, 1, 0, 0, 0}, 0, 1, 0},
                      BufferCase{"longer_command", {0, 2, 4, 3, 0, 0, 0, 77, 88}, 0, 3, 0},
                      BufferCase{"unvalidated_command", {0, 2, 4, 0x10, 0x27, 0, 0}, 0, 10000, 0},
                      BufferCase{"set_type", paramBuffer(16, 1.0f), 1, 16, 1.0f},
                      BufferCase{"set_negative", paramBuffer(10, -2.5f), 1, 10, -2.5f},
                      BufferCase{"param_10_bytes", paramBuffer(16, 1.0f, 10), -1, 0, 0},
                      BufferCase{"param_12_bytes", paramBuffer(16, 1.0f, 12), -1, 0, 0},
                      BufferCase{"six_bytes", {0, 2, 4, 1, 0, 0}, -1, 0, 0},
                      BufferCase{"empty", {}, -1, 0, 0},
                      BufferCase{"byte1_is_3", {0, 3, 4, 1, 0, 0, 0}, -1, 0, 0},
                      BufferCase{"byte2_is_5", {0, 2, 5, 1, 0, 0, 0}, -1, 0, 0},
                      BufferCase{"kind_2", {2, 2, 4, 1, 0, 0, 0, 0, 0, 0, 0}, -1, 0, 0}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return info.param.name; });

// The length is a valid 11, so only the null pointer can cause the refusal, and the caller's value
// must survive it.
TEST(CommandBuffer, NullDataIsInvalid) {
    JitterquellParam paramId = SCALE_FACTOR;
    JitterquellCommand commandId = RESET;
    float value = 3.0f;
    EXPECT_EQ(Jitterquell::decodeCommand(nullptr, 11, paramId, commandId, value), -1);
    EXPECT_EQ(value, 3.0f);
}

TEST(CommandBuffer, ExecutesThroughTheStabiliser) {
    JitterquellOpenCv s;
    dirtyState(s);
    const uint8_t reset[7] = {0, 2, 4, 1, 0, 0, 0};
    EXPECT_TRUE(s.decodeAndExecuteCommand(reset, 7));
    EXPECT_TRUE(stateIsClear(s));

    const std::vector<uint8_t> setType = paramBuffer(16, 1.0f);
    EXPECT_TRUE(s.decodeAndExecuteCommand(setType.data(), 11));
    EXPECT_EQ(s.getParam(TYPE), 1.0f);

    // This message decodes correctly but type 7 is out of range, so the false comes from setParam.
    // The unknown command 9 below is likewise refused at execution, while the 10-byte call fails
    // in decoding.
    const std::vector<uint8_t> badType = paramBuffer(16, 7.0f);
    EXPECT_FALSE(s.decodeAndExecuteCommand(badType.data(), 11));
    const uint8_t unknown[7] = {0, 2, 4, 9, 0, 0, 0};
    EXPECT_FALSE(s.decodeAndExecuteCommand(unknown, 7));
    EXPECT_FALSE(s.decodeAndExecuteCommand(setType.data(), 10));
    EXPECT_FALSE(s.decodeAndExecuteCommand(nullptr, 0));
    EXPECT_EQ(s.getParam(TYPE), 1.0f);
}

// A derived implementation receives decoded commands through the virtual interface.
class Recording : public JitterquellOpenCv {
public:
    bool setParam(JitterquellParam id, float value) override {
        lastParam = id;
        lastValue = value;
        return true;
    }
    bool executeCommand(JitterquellCommand id) override {
        lastCommand = id;
        return true;
    }
    // The starting values differ from what the test sends, so they can't satisfy its checks if an
    // override is never called.
    JitterquellParam lastParam{SCALE_FACTOR};
    float lastValue{0};
    JitterquellCommand lastCommand{RESET};
};

TEST(CommandBuffer, DispatchesVirtually) {
    Recording r;
    // Identifier 13 is an instant offset, which the base setParam refuses. Success here shows that
    // the call reached the override.
    const std::vector<uint8_t> set = paramBuffer(13, 4.5f);
    EXPECT_TRUE(r.decodeAndExecuteCommand(set.data(), 11));
    EXPECT_EQ(r.lastParam, INSTANT_X_OFFSET);
    EXPECT_EQ(r.lastValue, 4.5f);
    const uint8_t off[7] = {0, 2, 4, 3, 0, 0, 0};
    EXPECT_TRUE(r.decodeAndExecuteCommand(off, 7));
    EXPECT_EQ(r.lastCommand, OFF);
}

// Compares the text, not the pointers, with the version macro.
TEST(Version, IsTheLibraryVersion) {
    EXPECT_STREQ(JitterquellOpenCv::getVersion(), JQ_PROJECT_VERSION);
}

}  // namespace
