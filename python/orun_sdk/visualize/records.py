"""Turn detector and tracker outputs into records the drawer takes as they are.

Every function returns a new list of plain dicts keyed by :class:`KEY`: the box
under ``KEY.TLWH`` as a list of four Python numbers (top-left x, y, width,
height in pixels), and ``KEY.TID``, ``KEY.CLASS_ID``, ``KEY.SCORE`` and
``KEY.LABEL`` when the source has them. The arithmetic runs on whole numpy
arrays; only building the dicts is per box.

The library adapters read their inputs by duck typing and import nothing of
supervision, ultralytics or torch: tensors go through ``.cpu().numpy()``.

A negative track id (MOTChallenge's and supervision's -1 for "no track") is
no track id: that box becomes a detection, without ``KEY.TID``.

Bad input raises one ValueError (TypeError for a wrong kind of object) that
names the argument and, where there is one, the index of the offending box:
among others a box with a negative width or height (corners given in the wrong
order, or x, y, width, height handed to :func:`from_xyxy`), and ``class_names``
with no class ids to look the names up by.
"""

from collections.abc import Mapping

import numpy as np

from ._record_columns import (
    _boxes,
    _categories,
    _corners,
    _finish,
    _ids,
    _labels,
    _labels_from_names,
    _records,
    _scores,
    _sized,
)

__all__ = [
    "from_coco",
    "from_supervision",
    "from_tlwh",
    "from_ultralytics",
    "from_xywh",
    "from_xyxy",
]


def from_tlwh(boxes, track_ids=None, class_ids=None, scores=None, labels=None, class_names=None):
    """Records from N×4 boxes as (left, top, width, height).

    ``boxes`` is a list of boxes, a numpy array or anything with ``__array__``
    (tensors too). The per-box ``track_ids``, ``class_ids``, ``scores`` and
    ``labels`` are optional; ``class_names`` (a mapping or a sequence, id ->
    name, or COCO categories) labels each box by its class id instead of
    ``labels``, and needs ``class_ids``. A negative track id means no track.
    """
    arr = _boxes(boxes, "boxes")
    _sized(arr, arr, "boxes")
    return _finish(arr, track_ids, class_ids, scores, labels, class_names, len(arr))


def from_xyxy(boxes, track_ids=None, class_ids=None, scores=None, labels=None, class_names=None):
    """Records from N×4 boxes as (x1, y1, x2, y2) corners; see :func:`from_tlwh`."""
    arr = _boxes(boxes, "boxes")
    tlwh = _corners(arr, "boxes", "; for left, top, width, height use from_tlwh")
    return _finish(tlwh, track_ids, class_ids, scores, labels, class_names, len(arr))


def from_xywh(boxes, track_ids=None, class_ids=None, scores=None, labels=None, class_names=None):
    """Records from N×4 boxes as (centre x, centre y, width, height), the YOLO
    convention; see :func:`from_tlwh`."""
    arr = _boxes(boxes, "boxes").astype(np.float64)
    _sized(arr, arr, "boxes")
    tlwh = arr.copy()
    tlwh[:, :2] -= arr[:, 2:] / 2
    return _finish(tlwh, track_ids, class_ids, scores, labels, class_names, len(arr))


def _required(obj, attr, what):
    try:
        return getattr(obj, attr)
    except AttributeError:
        raise TypeError(
            f"expected {what} with a {attr!r} attribute, got {type(obj).__name__}"
        ) from None


def from_supervision(detections, class_names=None):
    """Records from a ``supervision.Detections``.

    Reads ``xyxy``, ``tracker_id`` (-1, a pending track, means no track),
    ``class_id``, ``confidence`` and ``data["class_name"]``; ``class_names``
    (id -> name) overrides the latter.
    """
    xyxy = _required(detections, "xyxy", "a supervision Detections")
    tracker_id = getattr(detections, "tracker_id", None)
    class_id = getattr(detections, "class_id", None)
    confidence = getattr(detections, "confidence", None)
    labels = None
    if class_names is None:
        data = getattr(detections, "data", None)
        if isinstance(data, Mapping):
            labels = data.get("class_name")
    arr = _boxes(xyxy, "detections.xyxy")
    n = len(arr)
    tlwh = _corners(arr, "detections.xyxy")
    tids = _ids(tracker_id, n, "detections.tracker_id", track=True)
    cids = _ids(class_id, n, "detections.class_id")
    confs = _scores(confidence, n, "detections.confidence")
    if labels is not None:
        names = _labels(labels, n, 'detections.data["class_name"]')
    else:
        names = _labels_from_names(cids, class_names, "class_names", "detections.class_id")
    return _records(tlwh, tids, cids, confs, names)


def from_ultralytics(result, class_names=None):
    """Records from one ultralytics ``Results`` (e.g. ``model(frame)[0]`` or a
    ``model.track(...)`` result).

    Reads ``boxes.xyxy``, ``boxes.id`` (track ids, None when not tracking),
    ``boxes.cls``, ``boxes.conf`` and ``names``; ``class_names`` overrides
    ``names``. A result without boxes gives an empty list.
    """
    if isinstance(result, (list, tuple)):
        raise TypeError(
            f"from_ultralytics takes one result, such as results[0]; got a "
            f"{type(result).__name__} of {len(result)}"
        )
    boxes = _required(result, "boxes", "an ultralytics Results")
    if boxes is None:
        return []
    xyxy = _required(boxes, "xyxy", "ultralytics Boxes")
    arr = _boxes(xyxy, "result.boxes.xyxy")
    n = len(arr)
    tlwh = _corners(arr, "result.boxes.xyxy")
    tids = _ids(getattr(boxes, "id", None), n, "result.boxes.id", track=True)
    cids = _ids(getattr(boxes, "cls", None), n, "result.boxes.cls")
    confs = _scores(getattr(boxes, "conf", None), n, "result.boxes.conf")
    if class_names is None:
        names = None
        if cids is not None:
            names = _labels_from_names(cids, getattr(result, "names", None), "result.names")
    else:
        names = _labels_from_names(cids, class_names, "class_names", "result.boxes.cls")
    return _records(tlwh, tids, cids, confs, names)


def from_coco(annotations, categories=None):
    """Records from one image's COCO detection results or annotations.

    Each entry has ``bbox`` (left, top, width, height), ``category_id`` and,
    for results, ``score``; a ``track_id`` is kept when present (a negative
    one means no track). ``categories`` is the COCO ``categories`` list (or
    pycocotools' ``loadCats``), a mapping id -> category (pycocotools'
    ``COCO.cats``) or id -> name, or a pycocotools ``COCO``.
    """
    if isinstance(annotations, Mapping):
        raise TypeError(
            "annotations must be a list of COCO annotations for one image, got a mapping"
            + ("; pass data['annotations'] filtered to one image_id" if "annotations" in annotations else "")
        )
    bboxes, cids, scores, tids = _coco_fields(annotations)
    if not bboxes:
        return []
    arr = _coco_boxes(bboxes)
    n = len(arr)
    class_ids = _ids(cids, n, "annotations[{i}]['category_id']")
    names = None if categories is None else _coco_names(class_ids, categories)
    if all(t is None for t in tids):
        tids = None
    if all(v is None for v in scores):
        scores = None
    return _records(
        arr,
        _ids(tids, n, "annotations[{i}]['track_id']", track=True),
        class_ids,
        _scores(scores, n, "annotations[{i}]['score']"),
        names,
    )


def _coco_fields(annotations):
    """The ``bbox``, ``category_id``, ``score`` and ``track_id`` columns of one image's annotations."""
    bboxes, cids, scores, tids = [], [], [], []
    image_ids = set()
    for i, ann in enumerate(annotations):
        if not isinstance(ann, Mapping):
            raise ValueError(f"annotations[{i}] must be a mapping, got {ann!r}")
        try:
            bbox = ann["bbox"]
        except KeyError:
            raise ValueError(f"annotations[{i}] has no 'bbox'") from None
        bboxes.append(bbox)
        cids.append(ann.get("category_id"))
        scores.append(ann.get("score"))
        tids.append(ann.get("track_id"))
        image_id = ann.get("image_id")
        if image_id is not None:
            image_ids.add(image_id)
            if len(image_ids) > 1:
                raise ValueError(
                    f"annotations[{i}] belongs to image {image_id!r}, the earlier ones to "
                    f"{min(image_ids - {image_id}, key=repr)!r}: give one image's annotations"
                )
    return bboxes, cids, scores, tids


def _coco_boxes(bboxes):
    """The N×4 array of COCO ``bbox`` entries, each checked to be four numbers."""
    for i, bbox in enumerate(bboxes):
        if isinstance(bbox, (str, bytes)) or not hasattr(bbox, "__len__") or len(bbox) != 4:
            raise ValueError(
                f"annotations[{i}]['bbox'] must be [x, y, width, height], got {bbox!r}"
            )
    arr = _boxes(bboxes, "annotations[{i}]['bbox']")
    _sized(arr, arr, "annotations[{i}]['bbox']")
    return arr


def _coco_names(class_ids, categories):
    """Labels looked up by category id in ``categories``, in any of the forms COCO gives them."""
    if None in class_ids:
        raise ValueError(
            f"annotations[{class_ids.index(None)}] has no 'category_id' to look up in categories"
        )
    if not isinstance(categories, Mapping) and not hasattr(categories, "cats"):
        categories = _categories(categories, "categories")
    return _labels_from_names(class_ids, categories, "categories")
