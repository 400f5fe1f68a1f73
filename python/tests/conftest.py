"""Shared pieces of the module's tests: frames of every format and the C++ reference run."""

import os
import subprocess

import cv2
import numpy as np
import pytest

import jitterquell

# Every raw format with the numpy shape of an H x W picture.
FORMAT_NAMES = ("BGR24", "RGB24", "YUV24", "GRAY", "NV12", "NV21", "YU12", "YV12", "YUYV", "UYVY")


def scene(width, height, frames, seed=12345):
    """BGR frames of a blurred random texture filmed by a camera that shakes and pans."""
    rng = np.random.default_rng(seed)
    margin = 24
    texture = rng.integers(0, 256, (height + 2 * margin, width + 2 * margin, 3), dtype=np.uint8)
    texture = cv2.GaussianBlur(texture, (0, 0), 2.0)
    pictures = []
    for i in range(frames):
        dx = int(round(i * 0.7 + rng.normal(0, 3))) % (2 * margin)
        dy = int(round(rng.normal(0, 3))) + margin
        dy = min(max(dy, 0), 2 * margin)
        pictures.append(np.ascontiguousarray(texture[dy : dy + height, dx : dx + width]))
    return pictures


def to_format(bgr, name):
    """The picture in a format's numpy layout, made with OpenCV and numpy slicing."""
    h, w = bgr.shape[:2]
    if name == "BGR24":
        return bgr.copy()
    if name == "RGB24":
        return cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)
    if name == "YUV24":
        return cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV)
    if name == "GRAY":
        return cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)
    i420 = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420)
    y = i420[:h]
    u = i420[h:].reshape(-1)[: h * w // 4].reshape(h // 2, w // 2)
    v = i420[h:].reshape(-1)[h * w // 4 :].reshape(h // 2, w // 2)
    if name in ("YU12", "I420"):
        return i420
    if name == "YV12":
        return np.ascontiguousarray(np.concatenate([y.reshape(-1), v.reshape(-1), u.reshape(-1)]).reshape(h * 3 // 2, w))
    if name in ("NV12", "NV21"):
        first, second = (u, v) if name == "NV12" else (v, u)
        chroma = np.stack([first, second], axis=-1).reshape(h // 2, w)
        return np.ascontiguousarray(np.concatenate([y, chroma]))
    if name in ("YUYV", "UYVY", "YUY2"):
        yuv = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV)
        luma = yuv[:, :, 0]
        cu = yuv[:, 0::2, 1]
        cv = yuv[:, 0::2, 2]
        chroma = np.stack([cu, cv], axis=-1).reshape(h, w)
        pair = (luma, chroma) if name in ("YUYV", "YUY2") else (chroma, luma)
        return np.ascontiguousarray(np.stack(pair, axis=-1))
    raise ValueError(name)


@pytest.fixture(scope="session")
def reference():
    path = os.environ.get("JQ_REFERENCE")
    if not path:
        pytest.skip("JQ_REFERENCE (the C++ reference program) is not set; run through ctest")
    return path


def run_reference(reference, tmp_path, name, frames, settings):
    """Stabilises frames with the C++ library; returns the result frames and the motion."""
    h = frames[0].shape[0] * 2 // 3 if frames[0].ndim == 2 and name in ("NV12", "NV21", "YU12", "YV12") else frames[0].shape[0]
    w = frames[0].shape[1]
    source = tmp_path / "in.raw"
    result = tmp_path / "out.raw"
    source.write_bytes(b"".join(f.tobytes() for f in frames))
    args = [reference, "stabilise", name, str(w), str(h), str(len(frames)), str(source), str(result)]
    args += ["%s=%r" % (k, float(v)) for k, v in settings.items()]
    subprocess.run(args, check=True)
    data = np.frombuffer(result.read_bytes(), dtype=np.uint8)
    outputs = [part.reshape(frames[0].shape) for part in np.split(data, len(frames))]
    motion = np.loadtxt(str(result) + ".motion", dtype=np.float32, ndmin=2)
    return outputs, motion


@pytest.fixture
def stabiliser():
    return jitterquell.Stabiliser()
