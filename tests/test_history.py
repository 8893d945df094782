"""TrackHistory: traces filled from earlier updates, bounded in length and in tracks."""

import copy

import numpy as np
import pytest

from orun_sdk.constants import KEY
from orun_sdk.visualize.history import TrackHistory


def track(tid, x, **extra):
    return {KEY.TLWH: [x, 10, 5, 5], KEY.TID: tid, **extra}


def box(x):
    # Remembered boxes are tuples: nobody can edit the history through a trace.
    return (x, 10, 5, 5)


def test_traces_grow_oldest_first_with_the_current_box_last():
    history = TrackHistory(max_len=3)
    traces = [
        [r[KEY.TRACE] for r in history.update([track(1, x), track(2, 100 + x)])]
        for x in range(5)
    ]
    assert traces[0] == [[box(0)], [box(100)]]
    assert traces[1] == [[box(0), box(1)], [box(100), box(101)]]
    # Bounded to max_len: the oldest boxes drop off.
    assert traces[4] == [[box(2), box(3), box(4)], [box(102), box(103), box(104)]]


def test_inputs_are_not_mutated_and_other_keys_are_kept():
    records = [track(7, 1, **{KEY.LABEL: "car", KEY.SCORE: 0.5, KEY.TRACE: ["stale"]}),
               {KEY.TLWH: [0, 0, 1, 1], KEY.LABEL: "no id"},
               {KEY.TLWH: [0, 0, 1, 1], KEY.TID: None}]
    before = copy.deepcopy(records)
    history = TrackHistory()
    out = history.update(records)
    assert records == before
    assert out[0] is not records[0]
    assert out[0] == {**records[0], KEY.TRACE: [box(1)]}  # its own trace replaces any given
    # No track id (or None): detections, copied without the id, not remembered.
    assert out[1] == records[1] and out[1] is not records[1]
    assert out[2] == {KEY.TLWH: [0, 0, 1, 1]}
    assert len(history) == 1
    # Mutating the caller's box afterwards does not rewrite the remembered one.
    records[0][KEY.TLWH][0] = 999
    assert history.update([track(7, 2)])[0][KEY.TRACE] == [box(1), box(2)]


def test_every_record_returned_is_a_new_dict_the_caller_may_change():
    # The stub promises dicts: a label rewritten on a detection must not
    # reach the caller's record, nor a read-only mapping be handed back.
    from types import MappingProxyType

    detection = {KEY.TLWH: [0, 0, 1, 1], KEY.LABEL: "car"}
    records = [MappingProxyType(track(1, 0)), MappingProxyType(detection)]
    out = TrackHistory().update(records)
    assert all(type(r) is dict for r in out)
    for r in out:
        r[KEY.LABEL] = "changed"
    assert detection[KEY.LABEL] == "car"


@pytest.mark.parametrize("tid", [-1, -1.0, np.int64(-1), np.float32(-1), -2, -9223372036854775808])
def test_a_negative_track_id_is_a_detection(tid):
    # MOTChallenge's "no track": not one track merging every such box.
    history = TrackHistory()
    for x in range(3):
        out = history.update([track(tid, x * 40, **{KEY.LABEL: "person"}), track(-1, 99), track(5, x)])
    assert out[0] == {KEY.TLWH: [80, 10, 5, 5], KEY.LABEL: "person"}  # no id, no trace
    assert out[1] == {KEY.TLWH: [99, 10, 5, 5]}
    assert out[2][KEY.TRACE] == [box(0), box(1), box(2)]
    assert len(history) == 1 and tid not in history and history.trace(tid) == []


def test_negative_ids_draw_as_detections_without_a_tid_label():
    viz_object = pytest.importorskip("orun_sdk.visualize.viz_object")
    drawer = viz_object.VizObjectDraw((255, 64, 0, 255), bbox_thickness=2, text_size=12)
    frame = np.zeros((120, 200, 3), np.uint8)
    history = TrackHistory()
    for x in (10, 60, 110):  # three unmatched boxes a frame apart, all "-1"
        got = drawer.draw_tracks(frame, history.update([track(-1, x, **{KEY.LABEL: "car"})]),
                                 show_track_id=True)
    plain = [{KEY.TLWH: [110, 10, 5, 5], KEY.LABEL: "car"}]
    assert np.array_equal(got, drawer.draw_tracks(frame, plain, show_track_id=True))


def test_returned_traces_are_independent_lists():
    history = TrackHistory()
    first = history.update([track(1, 0)])[0][KEY.TRACE]
    first.append("junk")
    assert history.update([track(1, 1)])[0][KEY.TRACE] == [box(0), box(1)]


@pytest.mark.parametrize(
    "forget_after, gap, continues",
    [(1, 0, True), (1, 1, False), (3, 2, True), (3, 3, False), (30, 29, True), (30, 30, False)],
)
def test_a_track_missing_for_forget_after_updates_starts_a_new_trace(forget_after, gap, continues):
    history = TrackHistory(max_len=10, forget_after=forget_after)
    history.update([track(1, 0)])
    for _ in range(gap):
        history.update([track(2, 50)])
    assert (1 in history) is continues
    assert history.trace(1) == ([box(0)] if continues else [])
    trace = history.update([track(1, 1)])[0][KEY.TRACE]
    assert trace == ([box(0), box(1)] if continues else [box(1)])


def test_memory_stays_bounded_on_an_endless_stream_of_new_ids():
    history = TrackHistory(max_len=5, forget_after=4)
    for frame in range(2000):
        history.update([track(frame * 3 + k, k) for k in range(3)])
        assert len(history) <= 3 * 4
    # Internal storage is swept too, not just hidden.
    assert len(history._boxes) <= 3 * 4 * 2


@pytest.mark.parametrize(
    "tids", [[np.int64(5), 5], [5.0, 5], ["car-1", "car-1"], [("cam", 1), ("cam", 1)]]
)
def test_equal_ids_share_a_trace(tids):
    history = TrackHistory()
    history.update([track(tids[0], 0)])
    assert history.update([track(tids[1], 1)])[0][KEY.TRACE] == [box(0), box(1)]


def test_numpy_boxes_and_any_mapping_work():
    history = TrackHistory()
    record = {KEY.TLWH: np.array([1.5, 2, 3, 4]), KEY.TID: 1}
    out = history.update(iter([record]))  # any iterable of records
    assert [float(v) for v in out[0][KEY.TRACE][0]] == [1.5, 2, 3, 4]


def test_reset_forgets_everything():
    history = TrackHistory()
    history.update([track(1, 0), track(2, 0)])
    history.reset()
    assert len(history) == 0 and history.trace(1) == []
    assert history.update([track(1, 5)])[0][KEY.TRACE] == [box(5)]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"max_len": 0}, ValueError, "max_len must be at least 1, got 0"),
        ({"forget_after": -2}, ValueError, "forget_after must be at least 1, got -2"),
        ({"max_len": 2.5}, TypeError, "max_len must be an int, got 2.5"),
        ({"forget_after": True}, TypeError, "forget_after must be an int"),
        ({"max_len": None}, TypeError, "max_len must be an int, got None"),
    ],
)
def test_bad_settings(kwargs, error, message):
    with pytest.raises(error, match=message):
        TrackHistory(**kwargs)


@pytest.mark.parametrize(
    "record, error, message",
    [
        ({KEY.TID: 3}, ValueError, r"records\[1\] has a track id but no 'tlwh' box"),
        ({KEY.TID: 3, KEY.TLWH: [1, 2, 3]}, ValueError, r"records\[1\] box must be 4 numbers"),
        ({KEY.TID: 3, KEY.TLWH: 5}, ValueError, r"records\[1\] box must be 4 numbers"),
        ({KEY.TID: [3], KEY.TLWH: [1, 2, 3, 4]}, TypeError, r"records\[1\] track id \[3\] is not hashable"),
    ],
)
def test_bad_records_name_their_index(record, error, message):
    history = TrackHistory()
    with pytest.raises(error, match=message):
        history.update([track(1, 0), record])


def test_traces_draw_like_hand_built_ones():
    viz_object = pytest.importorskip("orun_sdk.visualize.viz_object")
    drawer = viz_object.VizObjectDraw((255, 64, 0, 255), bbox_thickness=2, text_size=12)
    frame = np.zeros((120, 160, 3), np.uint8)
    history = TrackHistory(max_len=4)
    positions = [(10 + 12 * i, 20 + 8 * i) for i in range(6)]
    for i, (x, y) in enumerate(positions):
        tracks = [{KEY.TLWH: [x, y, 20, 30], KEY.TID: 4}]
        got = drawer.draw_tracks(frame, history.update(tracks), trace_len_limit=4)
    by_hand = [{KEY.TLWH: [x, y, 20, 30], KEY.TID: 4,
                KEY.TRACE: [[px, py, 20, 30] for px, py in positions[-4:]]}]
    assert np.array_equal(got, drawer.draw_tracks(frame, by_hand, trace_len_limit=4))
