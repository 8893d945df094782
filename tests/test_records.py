"""Adapters from common detection formats to the drawer's records."""

import json

import numpy as np
import pytest

from orun_sdk.constants import KEY
from orun_sdk.visualize import records
from orun_sdk.visualize.records import (
    from_coco,
    from_supervision,
    from_tlwh,
    from_ultralytics,
    from_xywh,
    from_xyxy,
)

# The same two boxes in each convention.
TLWH = [[10, 20, 30, 40], [0, 5, 100, 50]]
XYXY = [[10, 20, 40, 60], [0, 5, 100, 55]]
XYWH = [[25, 40, 30, 40], [50, 30, 100, 50]]


class FakeTensor:
    """Quacks like a torch tensor on a GPU: no __array__, only detach/cpu/numpy."""

    def __init__(self, data):
        self._data = np.asarray(data)
        self.calls = []

    def detach(self):
        self.calls.append("detach")
        return self

    def cpu(self):
        self.calls.append("cpu")
        return self

    def numpy(self):
        self.calls.append("numpy")
        return self._data


class ArrayLike:
    def __init__(self, data):
        self._data = np.asarray(data)

    def __array__(self, dtype=None, copy=None):
        return self._data if dtype is None else self._data.astype(dtype)


def plain(value):
    """True when ``value`` holds only Python built-ins (no numpy scalars)."""
    if isinstance(value, dict):
        return all(type(k) is str and plain(v) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return all(plain(v) for v in value)
    return type(value) in (int, float, str, bool)


# --- the three box conventions -----------------------------------------------


@pytest.mark.parametrize(
    "convert, boxes",
    [(from_tlwh, TLWH), (from_xyxy, XYXY), (from_xywh, XYWH)],
    ids=["tlwh", "xyxy", "xywh"],
)
@pytest.mark.parametrize(
    "wrap",
    [list, lambda b: np.array(b, np.int32), lambda b: np.array(b, np.float32),
     lambda b: np.array(b, np.uint16), ArrayLike, FakeTensor, lambda b: [tuple(r) for r in b]],
    ids=["list", "int32", "float32", "uint16", "__array__", "tensor", "tuples"],
)
def test_box_conventions_give_the_same_tlwh(convert, boxes, wrap):
    out = convert(wrap(boxes))
    assert [r[KEY.TLWH] for r in out] == TLWH
    assert all(type(r) is dict and list(r) == [KEY.TLWH] and plain(r) for r in out)


@pytest.mark.parametrize(
    "convert, boxes, expected",
    [
        (from_xyxy, [[1, 2, 3, 5]], [[1, 2, 2, 3]]),  # ints stay ints
        (from_xyxy, [[1.5, 2, 3, 5]], [[1.5, 2.0, 1.5, 3.0]]),
        (from_xywh, [[3, 3, 3, 3]], [[1.5, 1.5, 3.0, 3.0]]),  # centre halves are kept
        (from_tlwh, np.array([[0.1, 0.2, 0.5, 0.5]]), [[0.1, 0.2, 0.5, 0.5]]),  # fractions
        (from_xyxy, np.array([[4, 4, 10, 10]], np.uint8), [[4, 4, 6, 6]]),
    ],
)
def test_box_values_and_types(convert, boxes, expected):
    got = [r[KEY.TLWH] for r in convert(boxes)]
    assert got == expected
    assert [[type(v) for v in b] for b in got] == [[type(v) for v in b] for b in expected]


@pytest.mark.parametrize("empty", [[], np.zeros((0, 4)), np.zeros((0,)), np.zeros((0, 4), np.int64)])
@pytest.mark.parametrize("convert", [from_tlwh, from_xyxy, from_xywh])
def test_no_boxes_give_no_records(convert, empty):
    assert convert(empty, track_ids=[], scores=np.zeros(0), class_ids=[], class_names={}) == []


def test_optional_columns_become_plain_keys():
    out = from_xyxy(
        np.array(XYXY, np.float32),
        track_ids=np.array([7.0, 8.0], np.float32),  # tensors carry ids as floats
        class_ids=np.array([[2], [0]]),  # a column vector is fine
        scores=FakeTensor(np.array([0.25, 0.5], np.float32)),
        labels=np.array(["car", "person"]),
    )
    assert out == [
        {KEY.TLWH: TLWH[0], KEY.TID: 7, KEY.CLASS_ID: 2, KEY.SCORE: 0.25, KEY.LABEL: "car"},
        {KEY.TLWH: TLWH[1], KEY.TID: 8, KEY.CLASS_ID: 0, KEY.SCORE: 0.5, KEY.LABEL: "person"},
    ]
    assert all(plain(r) for r in out)


@pytest.mark.parametrize(
    "class_names", [{0: "person", 2: "car"}, ["person", "bicycle", "car"], {"0": "person", "2": "car"}],
    ids=["mapping", "sequence", "json-keys"],
)
def test_class_names_label_by_class_id(class_names):
    out = from_tlwh(TLWH, class_ids=[2, 0], class_names=class_names)
    assert [(r[KEY.CLASS_ID], r[KEY.LABEL]) for r in out] == [(2, "car"), (0, "person")]


def test_missing_ids_leave_the_key_out():
    out = from_tlwh(TLWH, track_ids=[None, "car-7"], scores=[None, 0.5])
    assert out == [{KEY.TLWH: TLWH[0]}, {KEY.TLWH: TLWH[1], KEY.TID: "car-7", KEY.SCORE: 0.5}]


BAD = [
    ({"boxes": [1, 2, 3, 4]}, r"boxes must be an N×4 array, got shape \(4,\); wrap a single box"),
    ({"boxes": np.zeros((2, 5))}, r"boxes must be an N×4 array, got shape \(2, 5\)"),
    ({"boxes": np.zeros((2, 4, 1))}, r"boxes must be an N×4 array, got shape \(2, 4, 1\)"),
    ({"boxes": [[1, 2, 3, 4], [1, 2, 3]]}, r"boxes\[1\] must hold 4 numbers, got \[1, 2, 3\]"),
    ({"boxes": [[1, 2, 3, 4], [0, np.nan, 1, 1]]}, r"boxes\[1\] is not finite: \[0.0, nan, 1.0, 1.0\]"),
    ({"boxes": [[1, 2, 3, 4], [1, 2, 3, 4], [0, 0, np.inf, 1]]}, r"boxes\[2\] is not finite"),
    ({"boxes": [[1, 2, 3, 4], [1, "x", 3, 4]]}, r"boxes must hold real numbers"),
    ({"boxes": [[1, 2, 3, 4], [1, None, 3, 4]]}, r"boxes\[1\] must hold 4 numbers, got \[1, None, 3, 4\]"),
    ({"boxes": np.ones((1, 4), bool)}, r"boxes must hold real numbers, got dtype bool"),
    ({"scores": [0.5]}, r"scores has 1 entries for 2 boxes"),
    ({"track_ids": [1, 2, 3]}, r"track_ids has 3 entries for 2 boxes"),
    ({"class_ids": np.zeros((2, 2))}, r"class_ids must hold one value per box, got shape \(2, 2\)"),
    ({"labels": "car"}, r"labels must hold one value per box, got 'car'"),
    ({"track_ids": 5}, r"track_ids must hold one value per box, got 5"),
    ({"track_ids": [1.0, 2.5]}, r"track_ids\[1\] is not a whole number: 2.5"),
    ({"track_ids": np.array([1.0, np.nan])}, r"track_ids\[1\] is not a whole number: nan"),
    ({"class_ids": [True, False]}, r"class_ids\[0\] must be an id, got True"),
    ({"scores": [0.5, np.nan]}, r"scores\[1\] is not finite: nan"),
    ({"scores": [0.5, "high"]}, r"scores\[1\] must be a number, got 'high'"),
    ({"class_ids": [0, 5], "class_names": ["a", "b"]}, r"class_names has no name for class id 5 \(box 1\)"),
    ({"class_ids": [0, -1], "class_names": ["a", "b"]}, r"class_names has no name for class id -1 \(box 1\)"),
    ({"class_ids": [0, 1], "class_names": {0: "a"}}, r"class_names has no name for class id 1 \(box 1\)"),
    ({"labels": ["a", "b"], "class_names": ["a", "b"]}, r"give labels or class_names, not both"),
]


@pytest.mark.parametrize("kwargs, message", BAD)
def test_bad_input_is_one_clear_value_error(kwargs, message):
    kwargs = {"boxes": TLWH, **kwargs}
    if "class_names" in kwargs and "class_ids" not in kwargs and "labels" in kwargs:
        kwargs["class_ids"] = [0, 1]
    with pytest.raises(ValueError, match=message):
        from_tlwh(**kwargs)


def test_class_names_of_the_wrong_kind():
    with pytest.raises(TypeError, match="class_names must be a mapping or a sequence of names"):
        from_tlwh(TLWH, class_ids=[0, 1], class_names=5)


@pytest.mark.parametrize(
    "track_ids",
    [[-1, 8], np.array([-1, 8]), np.array([-1.0, 8.0], np.float32), FakeTensor(np.array([-1.0, 8.0])),
     [-9223372036854775808, 8], [np.int64(-2), 8]],
    ids=["list", "int64", "float32", "tensor", "int64-min", "numpy-scalar"],
)
@pytest.mark.parametrize("convert, boxes", [(from_tlwh, TLWH), (from_xyxy, XYXY)], ids=["tlwh", "xyxy"])
def test_a_negative_track_id_is_no_track(convert, boxes, track_ids):
    # MOTChallenge's -1: a detection, not track "-1" that every such box joins.
    out = convert(boxes, track_ids=track_ids, class_ids=[0, 0])
    assert out == [{KEY.TLWH: TLWH[0], KEY.CLASS_ID: 0},
                   {KEY.TLWH: TLWH[1], KEY.TID: 8, KEY.CLASS_ID: 0}]


def test_negative_class_ids_are_still_checked_against_the_names():
    # Only track ids read a negative number as "none"; unsigned ids stay ids.
    assert [r[KEY.TID] for r in from_tlwh(TLWH, track_ids=np.array([0, 65535], np.uint16))] == [0, 65535]
    with pytest.raises(ValueError, match=r"class_names has no name for class id -1 \(box 0\)"):
        from_tlwh(TLWH, class_ids=[-1, 0], class_names=["a"])


@pytest.mark.parametrize(
    "convert, boxes, message",
    [
        # x, y, w, h handed to from_xyxy: the second box's "x2" (its width) is left of x1.
        (from_xyxy, [[10, 20, 30, 40], [100, 50, 30, 40]],
         r"^boxes\[1\] must be corners x1, y1, x2, y2 with x1 <= x2 and y1 <= y2, "
         r"got \[100, 50, 30, 40\]; for left, top, width, height use from_tlwh$"),
        (from_xyxy, np.array([[0, 0, 5, 5], [10, 10, 4, 4]], np.uint8), r"^boxes\[1\] must be corners"),
        (from_xyxy, [[0, 0, 5, 5], [0, 9.5, 5, 9]], r"^boxes\[1\] must be corners .* got \[0.0, 9.5, 5.0, 9.0\]"),
        (from_tlwh, [[0, 0, 5, 5], [0, 0, 5, 5], [1, 2, -3, 4]],
         r"^boxes\[2\] has a negative width or height: \[1, 2, -3, 4\]$"),
        (from_xywh, [[1, 2, 3, -0.5]], r"^boxes\[0\] has a negative width or height: \[1.0, 2.0, 3.0, -0.5\]$"),
    ],
    ids=["tlwh-as-xyxy", "uint8", "y-only", "tlwh", "xywh"],
)
def test_inverted_boxes_are_one_value_error_with_the_index(convert, boxes, message):
    with pytest.raises(ValueError, match=message):
        convert(boxes)


@pytest.mark.parametrize("convert", [from_tlwh, from_xyxy, from_xywh])
def test_a_zero_size_box_is_not_inverted(convert):
    assert len(convert([[5, 5, 5, 5]] if convert is from_xyxy else [[5, 5, 0, 0]])) == 1


@pytest.mark.parametrize("convert", [from_tlwh, from_xyxy, from_xywh])
@pytest.mark.parametrize("boxes", [TLWH, []], ids=["boxes", "none"])
def test_class_names_without_class_ids_is_an_error(convert, boxes):
    # It used to draw every box without a label, silently.
    with pytest.raises(ValueError, match=r"^class_names needs class_ids to name the boxes by"):
        convert(boxes, class_names=["person", "bicycle"])


# pycocotools' COCO.cats: id -> the whole category dict.
COCO_CATS = {1: {"id": 1, "name": "person", "supercategory": "person"},
             3: {"id": 3, "name": "car", "supercategory": "vehicle"}}


@pytest.mark.parametrize(
    "class_names", [COCO_CATS, list(COCO_CATS.values()), json.loads(json.dumps(COCO_CATS))],
    ids=["COCO.cats", "loadCats", "json-cats"],
)
def test_class_names_may_be_coco_categories(class_names):
    # By id, not by position: category 3 is the second of the list.
    out = from_xyxy(XYXY, class_ids=[3, 1], class_names=class_names)
    assert [r[KEY.LABEL] for r in out] == ["car", "person"]


@pytest.mark.parametrize(
    "class_names, message",
    [({1: {"id": 1}}, r"class_names\[1\] must be a name or a category with a 'name', got \{'id': 1\}"),
     ([{"id": 1, "name": "person"}, "car"], r"class_names\[1\] must be a COCO category with 'id' and 'name'")],
)
def test_bad_categories_as_class_names(class_names, message):
    with pytest.raises(ValueError, match=message):
        from_xyxy(XYXY, class_ids=[1, 1], class_names=class_names)


# --- supervision -------------------------------------------------------------


class FakeDetections:
    def __init__(self, xyxy, tracker_id=None, class_id=None, confidence=None, data=None):
        self.xyxy = np.asarray(xyxy, np.float32)
        self.tracker_id = tracker_id
        self.class_id = class_id
        self.confidence = confidence
        self.data = {} if data is None else data


def test_supervision_fields_by_duck_typing():
    dets = FakeDetections(
        XYXY, tracker_id=np.array([3, 4]), class_id=np.array([2, 0]),
        confidence=np.array([0.75, 0.5], np.float32),
        data={"class_name": np.array(["car", "person"])},
    )
    assert from_supervision(dets) == [
        {KEY.TLWH: TLWH[0], KEY.TID: 3, KEY.CLASS_ID: 2, KEY.SCORE: 0.75, KEY.LABEL: "car"},
        {KEY.TLWH: TLWH[1], KEY.TID: 4, KEY.CLASS_ID: 0, KEY.SCORE: 0.5, KEY.LABEL: "person"},
    ]
    # class_names overrides data["class_name"].
    assert [r[KEY.LABEL] for r in from_supervision(dets, class_names={0: "p", 2: "c"})] == ["c", "p"]


def test_supervision_detections_without_optional_fields():
    assert from_supervision(FakeDetections(XYXY)) == [{KEY.TLWH: b} for b in TLWH]
    assert from_supervision(FakeDetections(np.zeros((0, 4)))) == []


def test_supervision_pending_tracks_are_detections():
    # supervision marks a detection no track has taken yet with tracker_id -1.
    dets = FakeDetections(XYXY, tracker_id=np.array([-1, 4]), class_id=np.array([2, 0]))
    assert from_supervision(dets) == [{KEY.TLWH: TLWH[0], KEY.CLASS_ID: 2},
                                      {KEY.TLWH: TLWH[1], KEY.TID: 4, KEY.CLASS_ID: 0}]


@pytest.mark.parametrize(
    "dets, error, message",
    [
        (FakeDetections(XYXY, confidence=np.array([0.5])), ValueError,
         r"detections.confidence has 1 entries for 2 boxes"),
        (FakeDetections([[0, 0, 1, 1], [0, 0, np.nan, 1]]), ValueError,
         r"detections.xyxy\[1\] is not finite"),
        ([(0, 0, 1, 1)], TypeError, r"expected a supervision Detections with a 'xyxy' attribute, got list"),
        (FakeDetections([[0, 0, 1, 1], [30, 40, 10, 10]]), ValueError,
         r"^detections.xyxy\[1\] must be corners x1, y1, x2, y2 with x1 <= x2 and y1 <= y2, "
         r"got \[30.0, 40.0, 10.0, 10.0\]$"),
    ],
)
def test_supervision_errors(dets, error, message):
    with pytest.raises(error, match=message):
        from_supervision(dets)


def test_supervision_class_names_without_class_ids():
    with pytest.raises(ValueError, match=r"^class_names needs detections.class_id to name the boxes by"):
        from_supervision(FakeDetections(XYXY), class_names={0: "person"})


def test_real_supervision_detections():
    sv = pytest.importorskip("supervision")
    dets = sv.Detections(
        xyxy=np.array(XYXY, np.float32), confidence=np.array([0.9, 0.6], np.float32),
        class_id=np.array([1, 0]), tracker_id=np.array([11, 12]),
        data={"class_name": np.array(["bicycle", "person"])},
    )
    out = from_supervision(dets)
    assert [r[KEY.TLWH] for r in out] == TLWH
    assert [(r[KEY.TID], r[KEY.CLASS_ID], r[KEY.LABEL]) for r in out] == [
        (11, 1, "bicycle"), (12, 0, "person")]
    assert [r[KEY.SCORE] for r in out] == pytest.approx([0.9, 0.6])
    assert from_supervision(sv.Detections.empty()) == []
    # A pending track (tracker_id -1) is a detection.
    dets.tracker_id = np.array([-1, 12])
    assert [r.get(KEY.TID) for r in from_supervision(dets)] == [None, 12]


# --- ultralytics -------------------------------------------------------------


class FakeBoxes:
    def __init__(self, xyxy, cls, conf, ids=None):
        self.xyxy = FakeTensor(np.asarray(xyxy, np.float32))
        self.cls = FakeTensor(np.asarray(cls, np.float32))
        self.conf = FakeTensor(np.asarray(conf, np.float32))
        self.id = None if ids is None else FakeTensor(np.asarray(ids, np.float32))


class FakeResult:
    def __init__(self, boxes, names):
        self.boxes = boxes
        self.names = names


NAMES = {0: "person", 1: "bicycle", 2: "car"}


@pytest.mark.parametrize("ids, tid_keys", [(None, [None, None]), ([5, 6], [5, 6])],
                         ids=["predict", "track"])
def test_ultralytics_result(ids, tid_keys):
    result = FakeResult(FakeBoxes(XYXY, [2, 0], [0.5, 0.25], ids), NAMES)
    out = from_ultralytics(result)
    assert [r[KEY.TLWH] for r in out] == TLWH
    assert [r.get(KEY.TID) for r in out] == tid_keys
    assert [(r[KEY.CLASS_ID], r[KEY.LABEL], r[KEY.SCORE]) for r in out] == [
        (2, "car", 0.5), (0, "person", 0.25)]
    assert all(plain(r) for r in out)
    assert result.boxes.xyxy.calls == ["detach", "cpu", "numpy"]
    assert [r[KEY.LABEL] for r in from_ultralytics(result, class_names=["a", "b", "c"])] == ["c", "a"]


def test_ultralytics_negative_ids_and_missing_classes():
    result = FakeResult(FakeBoxes(XYXY, [2, 0], [0.5, 0.25], [-1, 6]), NAMES)
    assert [r.get(KEY.TID) for r in from_ultralytics(result)] == [None, 6]
    # Without boxes.cls, result.names names nothing (it is always there) ...
    result.boxes.cls = None
    assert [r.get(KEY.LABEL) for r in from_ultralytics(result)] == [None, None]
    # ... but class_names asked for labels there is no class id for.
    with pytest.raises(ValueError, match=r"^class_names needs result.boxes.cls to name the boxes by"):
        from_ultralytics(result, class_names=["a", "b", "c"])


def test_ultralytics_result_without_boxes():
    assert from_ultralytics(FakeResult(None, NAMES)) == []
    assert from_ultralytics(FakeResult(FakeBoxes(np.zeros((0, 4)), [], []), NAMES)) == []


@pytest.mark.parametrize(
    "result, error, message",
    [
        ([FakeResult(None, NAMES)], TypeError, r"takes one result, such as results\[0\]; got a list of 1"),
        (object(), TypeError, r"expected an ultralytics Results with a 'boxes' attribute"),
        (FakeResult(FakeBoxes(XYXY, [2, 7], [0.5, 0.5]), NAMES), ValueError,
         r"result.names has no name for class id 7 \(box 1\)"),
        (FakeResult(FakeBoxes(XYXY, [2, 0], [0.5]), NAMES), ValueError,
         r"result.boxes.conf has 1 entries for 2 boxes"),
        (FakeResult(FakeBoxes([[10, 20, 30, 40], [100, 50, 30, 40]], [2, 0], [0.5, 0.5]), NAMES),
         ValueError,
         r"^result.boxes.xyxy\[1\] must be corners x1, y1, x2, y2"),
    ],
)
def test_ultralytics_errors(result, error, message):
    with pytest.raises(error, match=message):
        from_ultralytics(result)


# --- COCO --------------------------------------------------------------------

CATEGORIES = [{"id": 1, "name": "person", "supercategory": "person"},
              {"id": 3, "name": "car", "supercategory": "vehicle"}]
RESULTS = [
    {"image_id": 42, "category_id": 3, "bbox": [10.0, 20.0, 30.0, 40.0], "score": 0.875},
    {"image_id": 42, "category_id": 1, "bbox": [0, 5, 100, 50], "score": 0.5},
]


@pytest.mark.parametrize(
    "categories", [CATEGORIES, {1: "person", 3: "car"}, json.loads(json.dumps({1: "person", 3: "car"}))],
    ids=["coco-list", "mapping", "json-mapping"],
)
def test_coco_results(categories):
    out = from_coco(json.loads(json.dumps(RESULTS)), categories)
    assert out == [
        {KEY.TLWH: [10.0, 20.0, 30.0, 40.0], KEY.CLASS_ID: 3, KEY.SCORE: 0.875, KEY.LABEL: "car"},
        {KEY.TLWH: [0.0, 5.0, 100.0, 50.0], KEY.CLASS_ID: 1, KEY.SCORE: 0.5, KEY.LABEL: "person"},
    ]


def test_coco_ground_truth_and_tracks():
    anns = [{"bbox": [1, 2, 3, 4], "category_id": 1, "track_id": 9},
            {"bbox": [5, 6, 7, 8], "category_id": 3, "track_id": 9, "score": 0.5}]
    assert from_coco(anns) == [
        {KEY.TLWH: [1, 2, 3, 4], KEY.TID: 9, KEY.CLASS_ID: 1},
        {KEY.TLWH: [5, 6, 7, 8], KEY.TID: 9, KEY.CLASS_ID: 3, KEY.SCORE: 0.5},
    ]
    assert from_coco([]) == []


class FakeCOCO:
    """pycocotools.coco.COCO as far as the adapter looks: its ``cats``."""

    cats = COCO_CATS


@pytest.mark.parametrize(
    "categories", [COCO_CATS, json.loads(json.dumps(COCO_CATS)), list(COCO_CATS.values()),
                   iter(COCO_CATS.values()), FakeCOCO()],
    ids=["COCO.cats", "json-cats", "loadCats", "iterator", "COCO"],
)
def test_coco_categories_as_pycocotools_gives_them(categories):
    # COCO.cats used to label every box with the category dict's repr.
    out = from_coco(json.loads(json.dumps(RESULTS)), categories)
    assert [r[KEY.LABEL] for r in out] == ["car", "person"]


def test_coco_negative_track_ids_are_detections():
    anns = [{"bbox": [1, 2, 3, 4], "category_id": 1, "track_id": -1},
            {"bbox": [5, 6, 7, 8], "category_id": 1, "track_id": 4}]
    assert [r.get(KEY.TID) for r in from_coco(anns)] == [None, 4]


def test_real_pycocotools_categories_and_annotations():
    coco_module = pytest.importorskip("pycocotools.coco")
    coco = coco_module.COCO()
    coco.dataset = {
        "images": [{"id": 42, "width": 200, "height": 100}],
        "categories": list(COCO_CATS.values()),
        "annotations": [
            {"id": 1, "image_id": 42, "category_id": 3, "bbox": [10.0, 20.0, 30.0, 40.0],
             "area": 1200.0, "iscrowd": 0},
            {"id": 2, "image_id": 42, "category_id": 1, "bbox": [0.0, 5.0, 100.0, 50.0],
             "area": 5000.0, "iscrowd": 0},
        ],
    }
    coco.createIndex()
    anns = coco.loadAnns(coco.getAnnIds(imgIds=[42]))
    for categories in (coco.cats, coco.loadCats(coco.getCatIds()), coco):
        out = from_coco(anns, categories)
        assert [(r[KEY.CLASS_ID], r[KEY.LABEL]) for r in out] == [(3, "car"), (1, "person")]
    assert [r[KEY.LABEL] for r in from_xyxy(XYXY, class_ids=[1, 3], class_names=coco.cats)] == [
        "person", "car"]


@pytest.mark.parametrize(
    "anns, categories, error, message",
    [
        (RESULTS + [{"category_id": 1}], None, ValueError, r"annotations\[2\] has no 'bbox'"),
        (RESULTS + [{"bbox": [1, 2, 3]}], None, ValueError,
         r"annotations\[2\]\['bbox'\] must be \[x, y, width, height\], got \[1, 2, 3\]"),
        (RESULTS + [{"bbox": [1, 2, float("nan"), 4]}], None, ValueError,
         r"annotations\[2\]\['bbox'\] is not finite"),
        (RESULTS + [{"bbox": [1, 2, 3, 4], "category_id": 1.5}], None, ValueError,
         r"annotations\[2\]\['category_id'\] is not a whole number: 1.5"),
        (RESULTS + [{"bbox": [1, 2, 3, 4], "score": "x"}], None, ValueError,
         r"annotations\[2\]\['score'\] must be a number, got 'x'"),
        (RESULTS + [{"image_id": 7, "bbox": [1, 2, 3, 4]}], None, ValueError,
         r"annotations\[2\] belongs to image 7, the earlier ones to 42: give one image's annotations"),
        (RESULTS, [{"id": 1, "name": "person"}], ValueError, r"categories has no name for class id 3 \(box 0\)"),
        (RESULTS, [{"id": 1}], ValueError, r"categories\[0\] must be a COCO category with 'id' and 'name'"),
        (RESULTS, {1: {"id": 1}, 3: {"id": 3}}, ValueError,
         r"categories\[(1|3)\] must be a name or a category with a 'name'"),
        (RESULTS + [{"bbox": [1, 2, 3, 4]}], CATEGORIES, ValueError,
         r"^annotations\[2\] has no 'category_id' to look up in categories$"),
        (RESULTS + [{"bbox": [1, 2, -3, 4], "category_id": 1}], None, ValueError,
         r"^annotations\[2\]\['bbox'\] has a negative width or height: \[1.0, 2.0, -3.0, 4.0\]$"),
        ({"annotations": RESULTS}, None, TypeError, r"pass data\['annotations'\] filtered to one image_id"),
        ([5], None, ValueError, r"annotations\[0\] must be a mapping, got 5"),
    ],
)
def test_coco_errors(anns, categories, error, message):
    with pytest.raises(error, match=message):
        from_coco(anns, categories)


# --- with the drawer ---------------------------------------------------------


def test_adapted_records_draw_like_hand_built_ones():
    viz_object = pytest.importorskip("orun_sdk.visualize.viz_object")
    drawer = viz_object.VizObjectDraw((255, 64, 0, 200), bbox_thickness=2, text_size=12)
    frame = np.full((90, 140, 3), 40, np.uint8)
    adapted = from_xywh(np.array(XYWH, np.float32), class_ids=[2, 0], scores=[0.5, 0.25],
                        class_names=NAMES)
    by_hand = [{KEY.TLWH: TLWH[0], KEY.CLASS_ID: 2, KEY.LABEL: "car", KEY.SCORE: 0.5},
               {KEY.TLWH: TLWH[1], KEY.CLASS_ID: 0, KEY.LABEL: "person", KEY.SCORE: 0.25}]
    assert np.array_equal(drawer.draw_detections(frame, adapted),
                          drawer.draw_detections(frame, by_hand))


def test_package_exports_the_adapters():
    import orun_sdk.visualize as visualize

    assert visualize.from_xyxy is records.from_xyxy
    assert visualize.from_coco is from_coco
