#!/usr/bin/env bash
# Builds the Python wheel of the module into dist/ the way pip does (setup.py, offline, with
# Debian's setuptools and pybind11), installs it into a fresh virtual environment of the
# system's python3 and stabilises a few numpy frames there.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

dist=${JQ_DIST_DIR:-dist}
python=/usr/bin/python3
venv=build-python/venv
rm -f "$dist"/jitterquell-*.whl
"$python" -m build --wheel --no-isolation --outdir "$dist"
wheel=$(ls "$dist"/jitterquell-*.whl)

rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-index --quiet "$wheel"
# Run outside the checkout, so that nothing but the installed wheel can be imported.
(cd / && "$OLDPWD/$venv/bin/python" - "$OLDPWD/$venv" <<'PY'
import os
import sys

import numpy

import jitterquell

venv = os.path.realpath(sys.argv[1])
assert os.path.realpath(jitterquell.__file__).startswith(venv + os.sep), jitterquell.__file__
# A textured picture moved by a few pixels per frame: the stabiliser follows and answers with
# frames of the same shape and type, and reports the compensation of each.
rng = numpy.random.default_rng(12345)
texture = rng.integers(0, 256, (160, 200), dtype=numpy.uint8)
stabiliser = jitterquell.Stabiliser()
moved = 0.0
for i in range(6):
    frame = numpy.ascontiguousarray(texture[20 + (i % 2) * 3 : 140 + (i % 2) * 3, 20:180])
    out = stabiliser.stabilise(frame, "GRAY")
    assert out.shape == frame.shape and out.dtype == numpy.uint8, (out.shape, out.dtype)
    moved = max(moved, abs(stabiliser.motion.dy))
# The frames alternate 3 pixels up and down: the compensation follows, never beyond.
assert 2.0 <= moved <= 3.5, f"compensation of {moved} px for a 3-pixel shake"
print(f"wheel: jitterquell {jitterquell.__version__} from {jitterquell.__file__} "
      f"stabilised 6 frames (largest compensation {moved:.1f} px)")
PY
)
