"""Bad input gets a Python exception with a message a user can act on, and changes nothing."""

from fractions import Fraction
import tracemalloc

import numpy as np
import pytest

import jitterquell
from conftest import scene

H, W = 48, 64
BGR = np.zeros((H, W, 3), np.uint8)
I420 = np.zeros((H * 3 // 2, W), np.uint8)

# frame, format, error type, words the message must hold
BAD_FRAMES = [
    ("float dtype", BGR.astype(np.float32), "BGR24", TypeError, "dtype uint8, got float32"),
    ("int16 dtype", I420.astype(np.int16), "NV12", TypeError, "dtype uint8"),
    ("bool dtype", np.zeros((H, W), bool), "GRAY", TypeError, "dtype uint8, got bool"),
    ("list", [[1, 2], [3, 4]], "GRAY", TypeError, "numpy array of dtype uint8, got list"),
    ("BGR24 without channels", np.zeros((H, W), np.uint8), "BGR24", ValueError, "(H, W, 3), got (48, 64)"),
    ("BGR24 with 4 channels", np.zeros((H, W, 4), np.uint8), "BGR24", ValueError, "(H, W, 3)"),
    ("GRAY with 3 channels", BGR, "GRAY", ValueError, "(H, W) or (H, W, 1)"),
    ("NV12 as BGR", BGR, "NV12", ValueError, "(H*3/2, W), got (48, 64, 3)"),
    ("NV12 rows", np.zeros((H + 1, W), np.uint8), "NV12", ValueError, "multiple of 3"),
    ("YU12 odd width", np.zeros((H * 3 // 2, W + 1), np.uint8), "YU12", ValueError, "even width and height"),
    ("YV12 rows", np.zeros((16, W), np.uint8), "YV12", ValueError, "multiple of 3"),
    ("YUYV odd width", np.zeros((H, W + 1, 2), np.uint8), "YUYV", ValueError, "even width"),
    ("UYVY one byte a pixel", np.zeros((H, W), np.uint8), "UYVY", ValueError, "(H, W, 2)"),
    ("unknown format", BGR, "BGRA", ValueError, "unknown format 'BGRA'; accepted: YUV24, NV12"),
    ("compressed format", BGR, "H264", ValueError, "unknown format 'H264'"),
    ("not contiguous", np.zeros((H, 2 * W, 3), np.uint8)[:, ::2], "BGR24", ValueError, "C-contiguous"),
    ("Fortran order", np.asfortranarray(np.zeros((H, W), np.uint8)), "GRAY", ValueError, "C-contiguous"),
    ("empty", np.zeros((0, W, 3), np.uint8), "BGR24", ValueError, "empty"),
    ("one dimension", np.zeros(W, np.uint8), "GRAY", ValueError, "got (64,)"),
]


@pytest.mark.parametrize("frame, name, error, words", [r[1:] for r in BAD_FRAMES], ids=[r[0] for r in BAD_FRAMES])
def test_bad_frames(stabiliser, frame, name, error, words):
    with pytest.raises(error) as raised:
        stabiliser.stabilise(frame, name)
    assert words in str(raised.value)


def bad_outs():
    frame = np.zeros((H, W, 3), np.uint8)
    wide = np.zeros((H, W + 1, 3), np.uint8)
    read_only = np.zeros_like(frame)
    read_only.flags.writeable = False
    bigger = np.zeros((2 * H, W, 3), np.uint8)
    frame_in_bigger = bigger[:H]
    return [
        ("wrong shape", frame, wide, ValueError, "out must have the frame's shape (48, 64, 3), got (48, 65, 3)"),
        ("wrong dtype", frame, frame.astype(np.float64), TypeError, "out must be a numpy array of dtype uint8"),
        ("not an array", frame, bytearray(H * W * 3), TypeError, "out must be a numpy array"),
        ("the frame itself", frame, frame, ValueError, "shares memory with frame"),
        ("a view of the frame", frame_in_bigger, bigger[H // 2 : H // 2 + H], ValueError, "shares memory"),
        ("read-only", frame, read_only, ValueError, "read-only"),
        ("not contiguous", frame, np.zeros((H, W, 6), np.uint8)[:, :, ::2], ValueError, "out must be C-contiguous"),
    ]


@pytest.mark.parametrize("frame, out, error, words", [r[1:] for r in bad_outs()], ids=[r[0] for r in bad_outs()])
def test_bad_out(stabiliser, frame, out, error, words):
    with pytest.raises(error) as raised:
        stabiliser.stabilise(frame, out=out)
    assert words in str(raised.value)


def test_frame_the_library_refuses_and_nothing_changes():
    frames = scene(64, 48, 4)
    s = jitterquell.Stabiliser(scale_factor=8, const_x_offset=3)
    for f in frames:
        s.stabilise(f)
    motion, time_us = s.motion, s.processing_time_us
    tiny = np.zeros((4, 4, 3), np.uint8)
    with pytest.raises(ValueError, match="refused the 4x4 BGR24 frame.*scale_factor \\(8\\)"):
        s.stabilise(tiny)
    assert s.motion == motion and s.processing_time_us == time_us
    # The same stabiliser goes on with frames it accepts.
    assert s.stabilise(frames[0]).shape == frames[0].shape


def test_a_failed_call_leaves_out_untouched(stabiliser):
    out = np.full((H, W, 3), 7, np.uint8)
    with pytest.raises(ValueError):
        stabiliser.stabilise(np.zeros((H, W, 3), np.uint8), "NV12", out=out)
    assert (out == 7).all()


@pytest.mark.parametrize("passed_back", [True, False])
def test_a_refused_frame_leaves_out_untouched(passed_back):
    tiny = [np.full((6, 6, 3), v, np.uint8) for v in (40, 90)]
    s = jitterquell.Stabiliser(const_x_offset=1)
    out = np.empty_like(tiny[0])
    s.stabilise(tiny[0], out=out)
    if not passed_back:
        out = np.full_like(tiny[0], 7)
    before = out.copy()
    s.scale_factor = 8
    with pytest.raises(ValueError, match="refused the 6x6 BGR24 frame.*scale_factor \\(8\\)"):
        s.stabilise(tiny[1], out=out)
    np.testing.assert_array_equal(out, before)
    s.scale_factor = 1
    assert s.stabilise(tiny[1], out=out) is out


# Values refused on the number as given, never after a conversion to float that would round
# them into the range or fail on them: name, value.
OUT_OF_RANGE = [
    ("type", 10**400),
    ("type", -(10**400)),
    ("scale_factor", 2**64),
    ("y_offset_limit", np.int64(1025)),
    ("const_x_offset", -2147483700),
    ("const_x_offset", 2147483521),
    ("x_filter_coeff", 1.00000001),
    ("x_filter_coeff", -1e-300),
    ("x_filter_coeff", Fraction(10**400, 3)),
    ("a_offset_limit", 89.000001),
    ("const_a_offset", 10**400),
    ("const_a_offset", 3.5e38),
    ("enable", 2**70),
]


@pytest.mark.parametrize("name, value", OUT_OF_RANGE, ids=["%s=%.20s" % (n, v) for n, v in OUT_OF_RANGE])
def test_out_of_range_values_are_refused_as_given(name, value):
    p = jitterquell.parameters[name]
    s = jitterquell.Stabiliser()
    before = getattr(s, name)
    with pytest.raises(ValueError) as error:
        setattr(s, name, value)
    message = str(error.value)
    assert message.startswith(name + " must be " + p.range + ", got "), message
    assert len(message) < 200, message
    assert getattr(s, name) == before
    with pytest.raises(ValueError, match="^" + name + " must be "):
        jitterquell.Stabiliser(**{name: value})


@pytest.mark.parametrize("name, value", [
    ("const_x_offset", -2147483648), ("const_x_offset", 2147483520), ("x_filter_coeff", 1),
    ("a_offset_limit", 89), ("a_offset_limit", np.float32(89.0)), ("scale_factor", np.uint8(8)),
    ("enable", True),
])
def test_values_at_the_ends_of_the_range_are_taken(name, value):
    s = jitterquell.Stabiliser(**{name: value})
    assert getattr(s, name) == value


# smoothing= refused in its own words: a preset or a coefficient, never x_filter_coeff's name.
BAD_SMOOTHING = [
    (None, TypeError, "smoothing takes a preset name or a number, got NoneType"),
    (b"normal", TypeError, "smoothing takes a preset name or a number, got bytes"),
    (1.00000001, ValueError, "smoothing must be a preset (light, normal, strong, lock, adaptive) "
     "or a coefficient 0 (adaptive) to 1, got 1.00000001"),
    (10**400, ValueError, "smoothing must be a preset"),
    (float("nan"), ValueError, "smoothing must be a preset"),
]


@pytest.mark.parametrize("value, error, words", BAD_SMOOTHING, ids=[repr(v)[:12] for v, _, _ in BAD_SMOOTHING])
def test_bad_smoothing_is_refused_as_smoothing(value, error, words):
    s = jitterquell.Stabiliser()
    with pytest.raises(error) as raised:
        s.smoothing = value
    assert words in str(raised.value)
    assert "x_filter_coeff" not in str(raised.value)
    assert s.smoothing == 0.96
    if value is not None:
        with pytest.raises(error, match="^smoothing "):
            jitterquell.Stabiliser(smoothing=value)


# Pictures the library cannot size (a side beyond an int, or more than 2**32 - 1 bytes), made
# over a 16-byte buffer with stride tricks: refused before anything is allocated for them.
HUGE = [
    ("GRAY", (2**31 + 8, 1), (1, 1)),
    ("GRAY", (2**31 + 8, 1, 1), (1, 1, 1)),
    ("GRAY", (1, 2**31 + 8), (0, 1)),
    ("NV12", (3 * (2**30 + 4), 2), (2, 1)),
    ("BGR24", (2**31 + 8, 1, 3), (3, 3, 1)),
]


@pytest.mark.parametrize("name, shape, strides", HUGE, ids=["%s%s" % (n, s) for n, s, _ in HUGE])
@pytest.mark.parametrize("with_out", [False, True])
def test_frames_too_large_for_the_library_are_refused_before_any_allocation(name, shape, strides, with_out):
    base = np.zeros(16, np.uint8)
    frame = np.lib.stride_tricks.as_strided(base, shape=shape, strides=strides, writeable=False)
    out = np.lib.stride_tricks.as_strided(np.zeros(16, np.uint8), shape=shape, strides=strides) if with_out else None
    assert frame.flags.c_contiguous
    s = jitterquell.Stabiliser()
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="frame of .* is too large for the library: each side at most 2147483647 pixels"):
            s.stabilise(frame, name, out=out)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20
