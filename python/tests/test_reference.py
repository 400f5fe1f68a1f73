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
# arrays in turn. The border must show the previous output whichever it is.
@pytest.mark.parametrize("scheme", ["new", "same_out", "two_outs", "fresh_out"])
def test_border_shows_the_previous_output_for_any_destination(reference, tmp_path, pictures, scheme):
    frames = [to_format(p, "BGR24") for p in pictures]
    settings = {"const_x_offset": 9}  # a constant shift always uncovers a border
    expected, _ = run_reference(reference, tmp_path, "BGR24", frames, settings)
    stabiliser = jitterquell.Stabiliser(**settings)
    outs = [np.full_like(frames[0], 77), np.full_like(frames[0], 99)]
    returned = []
    for i, frame in enumerate(frames):
        if scheme == "new":
            result = stabiliser.stabilise(frame)
        elif scheme == "same_out":
            result = stabiliser.stabilise(frame, out=outs[0])
            assert result is outs[0]
        elif scheme == "two_outs":
            result = stabiliser.stabilise(frame, out=outs[i % 2])
            assert result is outs[i % 2]
        else:
            result = stabiliser.stabilise(frame, out=np.full_like(frame, 55))
        np.testing.assert_array_equal(result, expected[i], err_msg="frame %d" % i)
        returned.append((result, result.copy()))
    if scheme in ("new", "fresh_out"):
        # Arrays handed out earlier were never written again.
        for result, copy in returned:
            np.testing.assert_array_equal(result, copy)
