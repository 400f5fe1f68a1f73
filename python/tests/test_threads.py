"""Stabilisers in threads: each gives what it gives alone, and one shared stabiliser is safe."""

import threading

import numpy as np

import jitterquell
from conftest import scene, to_format

FRAMES = 24


def run(settings, name, frames):
    s = jitterquell.Stabiliser(**settings)
    out = np.empty_like(frames[0])
    results = []
    for f in frames:
        results.append(s.stabilise(f, name, out=out).copy())
        results.append(np.array(s.motion))
    return results


def test_two_stabilisers_in_two_threads_match_single_threaded_runs():
    pictures = scene(320, 240, FRAMES, seed=7)
    jobs = [
        ({"type": 2, "smoothing": "normal"}, "BGR24", pictures),
        ({"type": 0, "smoothing": 0.9, "transparent_border": False}, "NV12",
         [to_format(p, "NV12") for p in scene(320, 240, FRAMES, seed=8)]),
    ]
    alone = [run(*job) for job in jobs]
    threaded = [None, None]
    start = threading.Barrier(2)

    def work(i):
        start.wait()
        threaded[i] = run(*jobs[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(2):
        assert len(threaded[i]) == 2 * FRAMES
        for k, (a, b) in enumerate(zip(alone[i], threaded[i])):
            np.testing.assert_array_equal(a, b, err_msg="job %d, item %d" % (i, k))


def test_threads_sharing_one_stabiliser_never_get_each_other_s_frame():
    # Passed through, every result must be the caller's own frame: a cycle that ran while
    # another thread's cycle held the destination would hand out the other frame.
    s = jitterquell.Stabiliser(enable=False)
    frames = [np.full((720, 1280, 3), value, np.uint8) for value in (10, 200)]
    wrong = []
    start = threading.Barrier(2)

    def work(i):
        start.wait()
        out = np.empty_like(frames[i])
        for _ in range(100):
            s.stabilise(frames[i], out=out)
            if not np.array_equal(out, frames[i]):
                wrong.append(i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
