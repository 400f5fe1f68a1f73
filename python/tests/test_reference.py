"""The module's results equal the C++ library's, byte for byte, for every format."""

import numpy as np
import pytest

import jitterquell
from conftest import FORMAT_NAMES, run_reference, scene, to_format

WIDTH, HEIGHT, FRAMES = 160, 120, 10

# Settings per row: the defaults, then the other estimators, a cleared border, a reduced
# processing image and constant offsets (a constant rotation warps the 3-byte and gray formats).
SETTINGS = [
    {},
    {"type": 0, "transparent_border": False},
    {"type": 1, "scale_factor": 2, "x_filter_coeff": 0.9},
    {"const_x_offset": 6, "const_y_offset": -4, "const_a_offset": 0.05, "smoothing": 0.98},
]


def settings_id(settings):
    return ",".join("%s=%s" % kv for kv in settings.items()) or "defaults"


@pytest.fixture(scope="module")
def pictures():
    return scene(WIDTH, HEIGHT, FRAMES)


@pytest.mark.parametrize("settings", SETTINGS, ids=settings_id)
@pytest.mark.parametrize("name", FORMAT_NAMES)
def test_same_bytes_and_motion_as_the_library(reference, tmp_path, pictures, name, settings):
    frames = [to_format(p, name) for p in pictures]
    library = dict(settings)
    smoothing = library.pop("smoothing", None)
    if smoothing is not None:
        for key in ("x_filter_coeff", "y_filter_coeff", "a_filter_coeff"):
            library[key] = smoothing
    expected, expected_motion = run_reference(reference, tmp_path, name, frames, library)

    stabiliser = jitterquell.Stabiliser(**settings)
    motion = []
    for i, frame in enumerate(frames):
        result = stabiliser.stabilise(frame, format=name)
        assert result.shape == frame.shape and result.dtype == np.uint8
        np.testing.assert_array_equal(result, expected[i], err_msg="frame %d" % i)
        motion.append(stabiliser.motion)
    np.testing.assert_array_equal(np.array(motion, dtype=np.float32), expected_motion)
    # The run moved the pictures: equal bytes are not equal copies of the input.
    assert np.abs(expected_motion[:, :2]).max() >= 1.0
    assert any(not np.array_equal(r, f) for r, f in zip(expected, frames))


@pytest.mark.parametrize("alias, name", [("I420", "YU12"), ("YUY2", "YUYV"), ("nv12", "NV12")])
def test_aliases_name_the_same_format(pictures, alias, name):
    frames = [to_format(p, name) for p in pictures[:4]]
    a = jitterquell.Stabiliser()
    b = jitterquell.Stabiliser()
    for frame in frames:
        np.testing.assert_array_equal(a.stabilise(frame, alias), b.stabilise(frame, name))


def test_gray_takes_a_channel_axis(pictures):
    frames = [to_format(p, "GRAY") for p in pictures[:4]]
    a = jitterquell.Stabiliser()
    b = jitterquell.Stabiliser()
    for frame in frames:
        with_axis = a.stabilise(frame[:, :, np.newaxis], "GRAY")
        assert with_axis.shape == frame.shape + (1,)
        np.testing.assert_array_equal(with_axis[:, :, 0], b.stabilise(frame, "GRAY"))


# How the caller hands out destinations: new arrays, one array passed back each time, two
# arrays in turn, a fresh array each time, and a mix of all. The border must show the previous
# output whichever it is, and an array is written only while it is passed as out.
SCHEMES = {
    "new": [None] * 10,
    "same_out": ["a"] * 10,
    "two_outs": ["a", "b"] * 5,
    "fresh_out": ["fresh"] * 10,
    "mixed": ["a", "a", None, "b", "a", None, None, "fresh", "b", "b"],
}


@pytest.mark.parametrize("scheme", sorted(SCHEMES))
def test_border_shows_the_previous_output_for_any_destination(reference, tmp_path, pictures, scheme):
    frames = [to_format(p, "BGR24") for p in pictures]
    settings = {"const_x_offset": 9}  # a constant shift always uncovers a border
    expected, _ = run_reference(reference, tmp_path, "BGR24", frames, settings)
    stabiliser = jitterquell.Stabiliser(**settings)
    outs = {"a": np.full_like(frames[0], 77), "b": np.full_like(frames[0], 99)}
    settled = []  # (array, bytes) of arrays that no later call may write
    for i, (frame, choice) in enumerate(zip(frames, SCHEMES[scheme])):
        if choice is None:
            result = stabiliser.stabilise(frame)
        else:
            out = np.full_like(frame, 55) if choice == "fresh" else outs[choice]
            result = stabiliser.stabilise(frame, out=out)
            assert result is out
        np.testing.assert_array_equal(result, expected[i], err_msg="frame %d" % i)
        later = SCHEMES[scheme][i + 1 :]
        if choice is None or choice == "fresh" or choice not in later:
            settled.append((result, result.copy()))
        # The caller draws on what it got: a border never shows that.
        if choice is None or choice == "fresh":
            result[:, :20] = 3
            settled[-1] = (result, result.copy())
    for result, copy in settled:
        np.testing.assert_array_equal(result, copy)


def test_out_passed_back_is_the_library_s_destination(pictures):
    # Passed back, out is written in place: the uncovered border keeps what out holds, so a
    # mark drawn on it stays there, as in the library's own destination frame.
    frames = [to_format(p, "BGR24") for p in pictures[:3]]
    marked, plain = jitterquell.Stabiliser(const_x_offset=9), jitterquell.Stabiliser(const_x_offset=9)
    out_marked, out_plain = np.empty_like(frames[0]), np.empty_like(frames[0])
    for i, frame in enumerate(frames):
        if i == 2:
            out_marked[:] = 201
        marked.stabilise(frame, out=out_marked)
        plain.stabilise(frame, out=out_plain)
    differ = (out_marked != out_plain).any(axis=2)
    assert differ.sum() >= 9 * frames[0].shape[0]  # the border: at least 9 columns
    assert (out_marked[differ] == 201).all()
