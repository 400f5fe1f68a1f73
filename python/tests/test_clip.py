"""A sample clip read with cv2.VideoCapture: the module leaves the jitter the file tool leaves.

The module is the library's live, zero-latency path: the tool runs it with --lookahead 0.
"""

import json
import os
import subprocess

import cv2
import numpy as np
import pytest

import jitterquell

WIDTH, HEIGHT, FRAMES = 320, 180, 60


@pytest.fixture(scope="module")
def tools():
    sample = os.environ.get("JQ_SAMPLE_TOOL")
    stabilise = os.environ.get("JQ_STABILISE_TOOL")
    if not sample or not stabilise:
        pytest.skip("the file tools are not built (JQ_SAMPLE_TOOL, JQ_STABILISE_TOOL)")
    return sample, stabilise


@pytest.fixture(scope="module")
def clip(tools, tmp_path_factory):
    folder = tmp_path_factory.mktemp("clip")
    video = folder / "clip.mp4"
    subprocess.run([tools[0], str(video), "--width", str(WIDTH), "--height", str(HEIGHT),
                    "--frames", str(FRAMES), "--jitter", "4", "--rotation", "0.5", "--pan", "0.5",
                    "--seed", "3", "--quiet"], check=True)
    return video, folder / "clip.csv"


@pytest.mark.parametrize("smoothing", [None, "strong"])
def test_residual_jitter_matches_the_file_tool(tools, clip, reference, tmp_path, smoothing):
    video, truth = clip
    settings = ["--smoothing", smoothing] if smoothing else []
    report = tmp_path / "report.json"
    subprocess.run([tools[1], str(video), str(tmp_path / "steady.mkv"), "--format", "BGR24",
                    "--lookahead", "0", "--truth", str(truth), "--report", str(report),
                    "--quiet"] + settings,
                   check=True)
    tool = json.loads(report.read_text())

    stabiliser = jitterquell.Stabiliser() if smoothing is None else jitterquell.Stabiliser(smoothing=smoothing)
    capture = cv2.VideoCapture(str(video))
    out = None
    motion = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        if out is None:
            out = np.empty_like(frame)
        stabiliser.stabilise(frame, out=out)
        motion.append(stabiliser.motion)
    assert len(motion) == tool["frames"] == FRAMES
    motion_file = tmp_path / "motion.txt"
    motion_file.write_text("".join("%r %r %r\n" % m for m in motion))
    measured = subprocess.run([reference, "jitter", "BGR24", str(WIDTH), str(HEIGHT),
                               str(stabiliser.type), str(truth), str(motion_file)],
                              check=True, capture_output=True, text=True)
    ours = json.loads(measured.stdout)

    assert ours["frames"] == tool["residual_jitter"]["frames"]
    assert ours["input"] == tool["residual_jitter"]["input"]
    assert ours["output"] == tool["residual_jitter"]["output"]
    # And the run did stabilise: most of the jitter is gone.
    assert ours["output"]["xy_px"] < 0.5 * ours["input"]["xy_px"]
    assert ours["output"]["angle_rad"] < 0.5 * ours["input"]["angle_rad"]
