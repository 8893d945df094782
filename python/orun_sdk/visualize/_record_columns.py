"""The checked columns behind the adapters of ``records``: boxes, ids, scores
and labels turned into numpy columns with one ValueError naming the argument
and the index of what is wrong, then built into record dicts."""

import functools
import numbers
from collections.abc import Mapping

import numpy as np

from orun_sdk.constants import KEY


def _to_numpy(value):
    # torch tensors (possibly on a GPU, possibly tracking gradients), and any
    # other array type that offers the same methods.
    if isinstance(value, np.ndarray):
        return value
    if hasattr(value, "detach"):
        value = value.detach()
    if hasattr(value, "cpu"):
        value = value.cpu()
    if hasattr(value, "numpy"):
        value = value.numpy()
    return value


def _item(name, i):
    # ``name`` is either an argument name ("boxes" -> "boxes[3]") or a
    # template with an index field ("annotations[{i}]['bbox']").
    return name.format(i=i) if "{i}" in name else f"{name}[{i}]"


def _whole(name):
    return name.split("[{i}]")[0] if "{i}" in name else name


def _boxes(boxes, name):
    """Return ``boxes`` as an N×4 int64 or float64 array, checked."""
    boxes = _to_numpy(boxes)
    try:
        arr = np.asarray(boxes)
    except (TypeError, ValueError) as exc:
        # Ragged input: point at the first box that is not four values.
        if isinstance(boxes, (list, tuple)):
            for i, row in enumerate(boxes):
                if not hasattr(row, "__len__") or len(row) != 4:
                    raise ValueError(
                        f"{_item(name, i)} must hold 4 numbers, got {row!r}"
                    ) from None
        raise ValueError(f"{_whole(name)} must be an N×4 array of numbers: {exc}") from None
    if arr.size == 0 and (arr.ndim == 1 or (arr.ndim == 2 and arr.shape[1] in (0, 4))):
        return np.zeros((0, 4), np.int64)
    if arr.ndim != 2 or arr.shape[1] != 4:
        hint = "; wrap a single box in a list" if arr.shape == (4,) else ""
        raise ValueError(f"{_whole(name)} must be an N×4 array, got shape {arr.shape}{hint}")
    kind = arr.dtype.kind
    if kind in "iu":
        # Signed, so x2 - x1 cannot wrap around for unsigned input.
        return arr.astype(np.int64, copy=False)
    if kind in "bUSc":
        raise ValueError(f"{_whole(name)} must hold real numbers, got dtype {arr.dtype}")
    if kind != "f":
        # Objects (Decimal, Fraction, None...): numbers only, None is not NaN.
        for i, row in enumerate(arr):
            if not all(
                isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_)) for v in row
            ):
                raise ValueError(
                    f"{_item(name, i)} must hold 4 numbers, got {row.tolist()!r}"
                )
    arr = arr.astype(np.float64, copy=False)
    finite = np.isfinite(arr).all(axis=1)
    if not finite.all():
        i = int(np.argmin(finite))
        raise ValueError(f"{_item(name, i)} is not finite: {arr[i].tolist()!r}")
    return arr


def _column(values, n, name):
    """Return per-box ``values`` (a numpy array or a sequence) after checking
    there is one per box; None stays None (no such column)."""
    if values is None:
        return None
    values = _to_numpy(values)
    if isinstance(values, (str, bytes, Mapping)):
        raise ValueError(f"{_whole(name)} must hold one value per box, got {values!r}")
    if not isinstance(values, np.ndarray):
        if hasattr(values, "__array__"):
            values = np.asarray(values)
        elif not hasattr(values, "__len__") or not hasattr(values, "__getitem__"):
            try:
                values = list(values)
            except TypeError:
                raise ValueError(
                    f"{_whole(name)} must hold one value per box, got {values!r}"
                ) from None
    if isinstance(values, np.ndarray):
        if values.ndim == 2 and values.shape[1] == 1:
            values = values[:, 0]  # a column vector
        if values.ndim != 1:
            raise ValueError(
                f"{_whole(name)} must hold one value per box, got shape {values.shape}"
            )
    if len(values) != n:
        raise ValueError(
            f"{_whole(name)} has {len(values)} entries for {n} box{'' if n == 1 else 'es'}"
        )
    return values


def _ids(values, n, name, track=False):
    """Whole-number ids (floats such as 3.0 from tensors become ints), or any
    hashable value for ids like "car-7"; None entries mean no id. For track
    ids (``track``), a negative number means no track and becomes None."""
    items = _column(values, n, name)
    if items is None:
        return None
    if isinstance(items, np.ndarray):
        kind = items.dtype.kind
        if kind == "b":
            raise ValueError(f"{_whole(name)} must hold ids, got a boolean array")
        if kind in "iuf":
            if kind == "f":
                whole = np.isfinite(items) & (items == np.floor(items))
                if not whole.all():
                    i = int(np.argmin(whole))
                    raise ValueError(f"{_item(name, i)} is not a whole number: {items[i].item()!r}")
                items = items.astype(np.int64)
            out = items.tolist()
            if track and kind != "u" and (items < 0).any():
                out = [None if v < 0 else v for v in out]
            return out
        items = items.tolist()
    out = list(items)
    for i, value in enumerate(out):
        if value is None or isinstance(value, str):
            continue
        if isinstance(value, (bool, np.bool_)):
            raise ValueError(f"{_item(name, i)} must be an id, got {value!r}")
        if isinstance(value, numbers.Integral):
            out[i] = int(value)
        elif isinstance(value, numbers.Real):
            fvalue = float(value)
            if not fvalue.is_integer():
                raise ValueError(f"{_item(name, i)} is not a whole number: {value!r}")
            out[i] = int(fvalue)
        elif isinstance(value, np.generic):
            out[i] = value.item()
        else:
            continue
        if track and isinstance(out[i], int) and out[i] < 0:
            out[i] = None
    return out


def _scores(values, n, name):
    """Scores as Python floats; None entries (a COCO ground truth) mean no score."""
    items = _column(values, n, name)
    if items is None:
        return None
    if not isinstance(items, np.ndarray):
        items = list(items)
        for i, value in enumerate(items):
            if value is None:
                continue
            if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
                raise ValueError(f"{_item(name, i)} must be a number, got {value!r}")
        if any(v is None for v in items):
            out = [None if v is None else float(v) for v in items]
            for i, value in enumerate(out):
                if value is not None and not np.isfinite(value):
                    raise ValueError(f"{_item(name, i)} is not finite: {value!r}")
            return out
    arr = np.asarray(items)
    if arr.dtype.kind not in "iuf":
        raise ValueError(f"{_whole(name)} must hold numbers, got dtype {arr.dtype}")
    arr = arr.astype(np.float64, copy=False)
    finite = np.isfinite(arr)
    if not finite.all():
        i = int(np.argmin(finite))
        raise ValueError(f"{_item(name, i)} is not finite: {arr[i].item()!r}")
    return arr.tolist()


def _labels(values, n, name):
    items = _column(values, n, name)
    if items is None:
        return None
    if isinstance(items, np.ndarray):
        items = items.tolist()
    return [v if v is None or isinstance(v, str) else str(v) for v in items]


def _categories(categories, name):
    """A dict id -> name from COCO categories, each a mapping with 'id' and
    'name' (a file's "categories" list, or pycocotools' ``loadCats``)."""
    names = {}
    for i, category in enumerate(categories):
        try:
            names[category["id"]] = category["name"]
        except (KeyError, TypeError, IndexError):
            raise ValueError(
                f"{name}[{i}] must be a COCO category with 'id' and 'name', got {category!r}"
            ) from None
    return names


def _names_lookup(class_names, name):
    """Return a function id -> name for a mapping or a sequence of names, or
    for COCO categories: a list of category dicts, a mapping id -> category
    (pycocotools' ``COCO.cats``) or a pycocotools ``COCO`` itself."""
    if not isinstance(class_names, Mapping):
        cats = getattr(class_names, "cats", None)
        if isinstance(cats, Mapping):
            class_names = cats
        elif isinstance(class_names, (str, bytes)) or not hasattr(class_names, "__getitem__"):
            raise TypeError(
                f"{name} must be a mapping or a sequence of names, got {class_names!r}"
            )
        elif len(class_names) and isinstance(class_names[0], Mapping):
            # Categories by id, not by position: COCO's ids start at 1 and have gaps.
            class_names = _categories(class_names, name)
    if isinstance(class_names, Mapping):
        def lookup(class_id):
            try:
                return class_names[class_id]
            except (KeyError, TypeError):
                pass
            # Keys read back from JSON are strings.
            try:
                return class_names[str(class_id)]
            except KeyError:
                raise LookupError from None
        return lookup

    def lookup_seq(class_id):
        if not isinstance(class_id, int) or not 0 <= class_id < len(class_names):
            raise LookupError
        return class_names[class_id]
    return lookup_seq


def _label_text(label, name, class_id):
    if label is None or isinstance(label, str):
        return label
    if isinstance(label, Mapping):  # a category, as the values of COCO.cats
        try:
            label = label["name"]
        except KeyError:
            raise ValueError(
                f"{name}[{class_id!r}] must be a name or a category with a 'name', got {label!r}"
            ) from None
        if label is None or isinstance(label, str):
            return label
    return str(label)


def _labels_from_names(class_ids, class_names, name, ids_name="class ids"):
    """Labels looked up by class id; ``ids_name`` names the class ids in the
    error given when there are names but no class ids to find them by."""
    if class_names is None:
        return None
    if class_ids is None:
        raise ValueError(
            f"{name} needs {ids_name} to name the boxes by; without them no box gets a label"
        )
    lookup = _names_lookup(class_names, name)
    # One lookup per distinct class id, then a dict read per box.
    labels = {None: None}
    for class_id in set(class_ids) - {None}:
        try:
            label = lookup(class_id)
        except LookupError:
            i = class_ids.index(class_id)
            raise ValueError(f"{name} has no name for class id {class_id!r} (box {i})") from None
        labels[class_id] = _label_text(label, name, class_id)
    return [labels[class_id] for class_id in class_ids]


def _sized(tlwh, arr, name, corners=False, hint=""):
    """``tlwh`` after checking that no box has a negative width or height;
    ``arr`` holds the boxes as given (``corners``: x1, y1, x2, y2), for the
    message, which ends with ``hint``."""
    if len(tlwh):
        bad = (tlwh[:, 2] < 0) | (tlwh[:, 3] < 0)
        if bad.any():
            i = int(np.argmax(bad))
            if corners:
                raise ValueError(
                    f"{_item(name, i)} must be corners x1, y1, x2, y2 with x1 <= x2 and "
                    f"y1 <= y2, got {arr[i].tolist()!r}{hint}"
                )
            raise ValueError(
                f"{_item(name, i)} has a negative width or height: {arr[i].tolist()!r}{hint}"
            )
    return tlwh


def _corners(arr, name, hint=""):
    """x1, y1, x2, y2 boxes as left, top, width, height, checked."""
    tlwh = arr.copy()
    tlwh[:, 2:] -= arr[:, :2]
    return _sized(tlwh, arr, name, corners=True, hint=hint)


@functools.lru_cache(maxsize=None)
def _builder(n):
    # A dict display in a comprehension builds records about three times
    # faster than dict(zip(keys, values)); one such function per key count.
    names = [f"c{i}" for i in range(n)]
    keys = ", ".join(f"k{i}: v{i}" for i in range(n))
    source = (
        f"def build(k, {', '.join(names)}):\n"
        f"    {', '.join(f'k{i}' for i in range(n))}, = k\n"
        f"    return [{{{keys}}} for {', '.join(f'v{i}' for i in range(n))}"
        f" in zip({', '.join(names)})]\n"
    )
    namespace = {}
    exec(source, namespace)  # noqa: S102 - the source is built from counts only
    return namespace["build"]


def _build(tlwh, columns):
    """Zip the box list and the present columns into one dict per box."""
    keys = [KEY.TLWH]
    cols = [tlwh]
    sparse = False
    for key, col in columns:
        if col is None:
            continue
        keys.append(key)
        cols.append(col)
        sparse = sparse or None in col
    if len(keys) == 1:
        return [{KEY.TLWH: box} for box in tlwh]
    if not sparse:
        return _builder(len(keys))(keys, *cols)
    return [
        {k: v for k, v in zip(keys, values) if v is not None} for values in zip(*cols)
    ]


def _finish(tlwh, track_ids, class_ids, scores, labels, class_names, n):
    tids = _ids(track_ids, n, "track_ids", track=True)
    cids = _ids(class_ids, n, "class_ids")
    confs = _scores(scores, n, "scores")
    names = _labels(labels, n, "labels")
    if names is None:
        names = _labels_from_names(cids, class_names, "class_names", "class_ids")
    elif class_names is not None:
        raise ValueError("give labels or class_names, not both")
    return _records(tlwh, tids, cids, confs, names)


def _records(tlwh, tids, cids, scores, labels):
    """One record per row of the N×4 ``tlwh`` array, with the columns that are not None."""
    return _build(
        tlwh.tolist(),
        ((KEY.TID, tids), (KEY.CLASS_ID, cids), (KEY.SCORE, scores), (KEY.LABEL, labels)),
    )
