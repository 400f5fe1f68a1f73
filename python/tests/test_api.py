"""Parameters, commands, motion, module attributes, docstrings and the type stub."""

import ast
import os
import pydoc

import numpy as np
import pytest

import jitterquell
from conftest import scene

PARAMETERS = sorted(jitterquell.parameters)


def as_float32(value):
    return float(np.float32(value))


def test_module_attributes():
    version = os.environ.get("JQ_VERSION")
    if version:
        assert jitterquell.__version__ == version
    assert jitterquell.__version__.count(".") == 2
    assert jitterquell.formats == (
        "YUV24", "NV12", "NV21", "YU12", "YV12", "YUYV", "UYVY", "GRAY", "RGB24", "BGR24",
        "I420", "YUY2",
    )
    assert jitterquell.smoothing_presets == {
        "light": 0.9, "normal": 0.96, "strong": 0.98, "lock": 1.0, "adaptive": 0.0,
    }
    assert set(PARAMETERS) == {
        "type", "scale_factor", "x_offset_limit", "y_offset_limit", "a_offset_limit",
        "x_filter_coeff", "y_filter_coeff", "a_filter_coeff", "enable", "transparent_border",
        "const_x_offset", "const_y_offset", "const_a_offset",
    }


def test_defaults_are_the_recommended_values_and_construction_values_are_the_library_s():
    recommended = jitterquell.Stabiliser()
    constructed = jitterquell.Stabiliser(**jitterquell.construction_values())
    for name, p in jitterquell.parameters.items():
        assert getattr(recommended, name) == p.recommended, name
        assert getattr(constructed, name) == p.construction, name
    assert recommended.type == 2 and recommended.x_filter_coeff == 0.96
    assert constructed.x_filter_coeff == 0.0 and constructed.smoothing == 0.0


@pytest.mark.parametrize("name", PARAMETERS)
def test_parameter_round_trips_through_keyword_and_attribute(name):
    p = jitterquell.parameters[name]
    values = [p.minimum, p.maximum, p.recommended]
    if p.kind == "float" and p.maximum < 1e30:
        values.append((p.minimum + p.maximum) / 3)
    for value in values:
        s = jitterquell.Stabiliser(**{name: value})
        assert getattr(s, name) == pytest.approx(as_float32(value), rel=1e-7), value
        assert type(getattr(s, name)).__name__ == p.kind
        s2 = jitterquell.Stabiliser()
        setattr(s2, name, value)
        assert getattr(s2, name) == getattr(s, name)


def refused_values(p):
    if p.kind == "bool":
        return [2, -1]
    values = [float("nan")] if p.kind == "float" else [2.5]
    if p.kind == "int":
        values += [int(p.minimum) - 1, int(p.maximum) + 128] if abs(p.minimum) < 1e6 else [2**40]
    elif p.maximum < 1e30:
        values += [p.minimum - 0.5, p.maximum + 0.5]
    else:
        values += [float("inf"), 1e39]
    return values


@pytest.mark.parametrize("name", PARAMETERS)
def test_refused_values_name_the_range_and_change_nothing(name):
    p = jitterquell.parameters[name]
    s = jitterquell.Stabiliser()
    before = getattr(s, name)
    for value in refused_values(p):
        with pytest.raises(ValueError) as error:
            setattr(s, name, value)
        assert name in str(error.value) and p.range in str(error.value), str(error.value)
        assert getattr(s, name) == before
        with pytest.raises(ValueError):
            jitterquell.Stabiliser(**{name: value})
    with pytest.raises(TypeError, match=name):
        setattr(s, name, "3")


def test_smoothing_takes_presets_and_coefficients_and_keywords_override_it():
    for preset, coefficient in jitterquell.smoothing_presets.items():
        s = jitterquell.Stabiliser(smoothing=preset)
        assert s.smoothing == coefficient
        assert s.x_filter_coeff == s.y_filter_coeff == s.a_filter_coeff == coefficient
    s = jitterquell.Stabiliser(smoothing=0.5, a_filter_coeff=0.7)
    assert (s.x_filter_coeff, s.y_filter_coeff, s.a_filter_coeff) == (0.5, 0.5, 0.7)
    assert s.smoothing is None
    s.smoothing = "lock"
    assert s.a_filter_coeff == 1.0
    with pytest.raises(ValueError, match="light, normal, strong, lock, adaptive"):
        jitterquell.Stabiliser(smoothing="wobbly")
    with pytest.raises(ValueError, match="0 \\(adaptive\\) to 1"):
        jitterquell.Stabiliser(smoothing=1.5)
    assert jitterquell.Stabiliser(smoothing=0.9).smoothing == 0.9


def test_unknown_keyword_is_a_type_error_listing_the_parameters():
    with pytest.raises(TypeError, match="'x_offset'.*x_offset_limit"):
        jitterquell.Stabiliser(x_offset=3)
    with pytest.raises(TypeError):
        jitterquell.Stabiliser(2)


def test_commands_motion_and_processing_time():
    frames = scene(160, 120, 6)
    s = jitterquell.Stabiliser(const_x_offset=4)
    assert s.motion == (0.0, 0.0, 0.0) and s.processing_time_us == 0 and s.enabled
    for f in frames:
        s.stabilise(f)
    m = s.motion
    assert isinstance(m, jitterquell.Motion) and m.dx == m[0]
    assert m.dx != 0.0
    assert isinstance(s.processing_time_us, int) and s.processing_time_us > 0
    s.reset()
    assert s.motion == (0.0, 0.0, 0.0)

    s.turn_off()
    assert not s.enabled and s.enable is False
    np.testing.assert_array_equal(s.stabilise(frames[0]), frames[0])
    assert s.motion == (0.0, 0.0, 0.0)
    s.turn_on()
    assert s.enabled
    s.enable = False
    assert not s.enabled
    np.testing.assert_array_equal(s.stabilise(frames[1]), frames[1])


def test_help_shows_the_docstrings():
    text = pydoc.render_doc(jitterquell.Stabiliser, renderer=pydoc.plaintext)
    for fragment in ("stabilise(", "0.96", "construction_values()", "out", "GIL",
                     "Largest rotation measured between two frames", "0 to 89 radians",
                     "reset(", "turn_on(", "turn_off(", "processing_time_us", "motion"):
        assert fragment in text, fragment
    assert "(H*3/2) x W" in jitterquell.Stabiliser.stabilise.__doc__
    assert "cv2.VideoCapture" in jitterquell.__doc__


def test_type_stub_lies_beside_the_module_and_names_its_api():
    stub_path = os.path.join(os.path.dirname(jitterquell.__file__), "jitterquell.pyi")
    tree = ast.parse(open(stub_path).read())
    top = set()
    members = set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top.add(node.name)
            if node.name == "Stabiliser":
                for item in node.body:
                    if isinstance(item, ast.FunctionDef):
                        members.add(item.name)
                    elif isinstance(item, ast.AnnAssign):
                        members.add(item.target.id)
        elif isinstance(node, ast.FunctionDef):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
    public = {n for n in dir(jitterquell) if not n.startswith("_")} | {"__version__"}
    assert top == public
    assert members == {n for n in dir(jitterquell.Stabiliser) if not n.startswith("_")} | {"__init__"}


def test_out_allocates_no_array_per_frame():
    import tracemalloc

    frames = scene(320, 240, 8)
    s = jitterquell.Stabiliser()
    out = np.empty_like(frames[0])
    s.stabilise(frames[0], out=out)
    s.stabilise(frames[1], out=out)
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    for f in frames * 3:
        assert s.stabilise(f, "BGR24", out=out) is out
    grown = sum(d.size_diff for d in tracemalloc.take_snapshot().compare_to(before, "filename"))
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < frames[0].nbytes // 4, peak
    assert grown < 4096, grown
