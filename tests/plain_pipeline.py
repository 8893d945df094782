"""Plain Python drawer for detection and track records.

This is a straightforward, unoptimised Python rendition of the drawer that
``orun_sdk.visualize.viz_object`` provides as a C++ extension.  It makes the
same calls in the same order with the same keyword arguments, so on the same
inputs it paints the same pixels.  It serves two purposes:

* an independent reference for the tests, which import it and compare the
  extension's output with it byte for byte;
* the "plain Python" column of ``bench/run.py``, which loads it from here.

It is meant to be read next to the extension, so it favours clarity over
speed.  Its one intended difference from a literal reading of the drawer is in
``draw_objects``: a box with a NaN or infinite coordinate raises ValueError
instead of being turned into an arbitrary integer by ``astype(int)``.
"""

import cv2
import numpy as np
from PIL import ImageDraw, Image

from orun_sdk.constants import KEY
from orun_sdk.visualize.palette import get_rgba_color_with_palette_id, get_rgba_color
from orun_sdk.visualize import utils


def trace_to_pts(trace, img_sz, ref_pos=(.5, .5)):
    """Turn a track's box history into integer pixel points, one per box.

    A box whose width and height are both below 1.0 is read as fractions of
    the image size; every other box is in pixels.  The reference position is
    taken inside the box first and scaled afterwards; int() truncates toward
    zero.
    """
    img_w, img_h = img_sz
    pts = []
    for tlwh in trace:
        x, y, w, h = tlwh
        pos_x = x + w * ref_pos[0]
        pos_y = y + h * ref_pos[1]
        if w < 1.0 and h < 1.0:
            pts.append((int(pos_x * img_w), int(pos_y * img_h)))
        else:
            pts.append((int(pos_x), int(pos_y)))
    return pts


class BorderType:
    CIRCLE = "circle"
    RECT = "rectangle"
    BBOX = "bbox"
    POINT = "point"


def _check_finite_box(tlwh, box_values):
    # astype(int) would turn NaN or an infinity into an arbitrary integer and
    # the object would be drawn somewhere meaningless; refuse such a box.
    # box_values is the array about to be converted, after any scaling.
    if box_values.dtype.kind in "fc" and not np.all(np.isfinite(box_values)):
        raise ValueError(
            "box {!r} has a coordinate that is not finite (NaN or infinity)".format(tlwh)
        )


class PlainVizObjectDraw:
    def __init__(self, bbox_color, bbox_thickness=1, text_size=15,
                 text_color=utils.DEFAULT_TXT_COLOR):
        if bbox_color is None:
            self.border_color = utils.DEFAULT_ROI_OUTLINE_COLOR
        else:
            self.border_color = get_rgba_color(bbox_color)
        self.border_thickness = int(bbox_thickness)
        self.default_font = utils.init_font(font_size=int(text_size))
        if text_color is None:
            self.text_color = utils.DEFAULT_LABEL_COLOR
        else:
            self.text_color = get_rgba_color(text_color)

    def represent_rect(self, draw, tlwh, show_border=True,
                       outline_color=utils.DEFAULT_ROI_OUTLINE_COLOR,
                       thickness=1, fill_color=None, show_label=True, label="",
                       label_color=utils.DEFAULT_LABEL_COLOR,
                       label_bg_color=utils.DEFAULT_ROI_OUTLINE_COLOR):
        x, y, w, h = tlwh
        if show_border:
            draw.rectangle(xy=[(x, y), (x + w, y + h)], fill=fill_color,
                           outline=outline_color, width=thickness)
            label_pos = (x, y)
        else:
            label_pos = (x + w // 2, y + h // 2)
        # The length is taken first: an empty label never reaches put_text.
        if len(label) > 0 and show_label:
            utils.put_text(font=self.default_font, draw=draw, pos=label_pos,
                           text=label, text_color=label_color, show_bg=True,
                           bg_thickness=-1, bg_color=label_bg_color)

    def represent_circle(self, draw, tlwh, show_border=True,
                         outline_color=utils.DEFAULT_ROI_OUTLINE_COLOR,
                         thickness=1, fill_color=None, show_label=True, label="",
                         label_color=utils.DEFAULT_LABEL_COLOR,
                         label_bg_color=utils.DEFAULT_ROI_OUTLINE_COLOR):
        x, y, w, h = tlwh
        # The radius is half of width plus height, so the circle is about
        # twice the size of the box.
        radius = (w + h) // 2
        center = (x + w // 2, y + h // 2)
        if show_border:
            draw.ellipse(xy=(center[0] - radius, center[1] - radius,
                             center[0] + radius, center[1] + radius),
                         fill=fill_color, outline=outline_color, width=thickness)
            label_pos = (x + w // 2, y)
        else:
            label_pos = center
        if len(label) > 0 and show_label:
            utils.put_text(font=self.default_font, draw=draw, pos=label_pos,
                           text=label, text_color=label_color, show_bg=True,
                           bg_thickness=-1, bg_color=label_bg_color)

    def represent_point(self, draw, tlwh, show_border=True,
                        outline_color=utils.DEFAULT_ROI_OUTLINE_COLOR,
                        thickness=1, fill_color=None, show_label=False, label="",
                        label_color=utils.DEFAULT_LABEL_COLOR,
                        label_bg_color=utils.DEFAULT_ROI_OUTLINE_COLOR,
                        ref_pos=(.5, .5)):
        x, y, w, h = tlwh
        radius = thickness
        # The factor is 1 + ref_pos: with the default the dot sits half a box
        # beyond the bottom-right corner.
        center = (int(x + w * (1 + ref_pos[0])), int(y + h * (1 + ref_pos[1])))
        new_tlwh = [center[0] - radius, center[1] - radius, radius, radius]
        # fill_color is not used: the dot is filled with its outline colour.
        self.represent_circle(draw=draw, tlwh=new_tlwh, show_border=show_border,
                              outline_color=outline_color, thickness=radius,
                              fill_color=outline_color, show_label=show_label,
                              label=label, label_color=label_color,
                              label_bg_color=label_bg_color)

    def draw_trace_line(self, draw, trace, line_color, thickness,
                        ref_pos=(.5, .5), limit=10):
        img_w, img_h = draw.im.size[:2]
        # The whole trace is converted, then only the newest `limit` points
        # are kept (Python slice semantics: 0 keeps everything).
        pts = trace_to_pts(trace=trace, img_sz=[img_w, img_h], ref_pos=ref_pos)[-limit:]
        if line_color is None:
            line_color = self.border_color
        for i in range(len(pts) - 1):
            _pt0 = (int(pts[i][0]), int(pts[i][1]))
            _pt1 = (int(pts[i + 1][0]), int(pts[i + 1][1]))
            draw.line(xy=[_pt0, _pt1], fill=line_color, width=thickness)

    def draw_objects(self, draw, objs, show_border=True,
                     border_type=BorderType.RECT, random_color=False,
                     random_color_key=None, show_label=True,
                     show_confidence=True, show_classname=True,
                     show_class_id=False, show_tid=False, show_trace=False,
                     trace_len_limit=10, ref_pos=(.5, .5)):
        img_w, img_h = draw.im.size[:2]
        for obj_ind, obj in enumerate(objs):
            # Box: the width alone decides between fractions and pixels.
            tlwh = obj[KEY.TLWH]
            if tlwh[2] < 1.0:
                box_values = np.array(tlwh) * np.array([img_w, img_h, img_w, img_h])
            else:
                box_values = np.array(tlwh)
            _check_finite_box(tlwh, box_values)
            x, y, w, h = box_values.astype(int).tolist()

            # Colour.
            if random_color:
                if random_color_key in obj.keys():
                    palette_id = obj.get(random_color_key, 0)
                elif KEY.TID in obj.keys():
                    palette_id = obj.get(KEY.TID, 0)
                elif KEY.CLASS_ID in obj.keys():
                    palette_id = obj.get(KEY.CLASS_ID, 0)
                else:
                    palette_id = obj_ind
                border_color = get_rgba_color_with_palette_id(palette_id=palette_id)
            else:
                border_color = self.border_color
                if border_color is None:
                    border_color = utils.DEFAULT_ROI_OUTLINE_COLOR

            # Label: track id, class id, class name, score, in this order.
            parts = []
            if show_tid and KEY.TID in obj.keys():
                parts.append(f"tid {obj.get(KEY.TID, '')}")
            if show_class_id and KEY.CLASS_ID in obj.keys():
                parts.append(f"{obj.get(KEY.CLASS_ID, '')}")
            if show_classname and KEY.LABEL in obj.keys():
                parts.append(f"{obj.get(KEY.LABEL, '')}")
            if show_confidence and KEY.SCORE in obj.keys():
                parts.append(f"{float(obj.get(KEY.SCORE)):.2f}")
            label = " ".join(parts)

            # Shape.
            if border_type == BorderType.RECT or border_type == BorderType.BBOX:
                self.represent_rect(draw=draw, tlwh=[x, y, w, h],
                                    show_border=show_border,
                                    outline_color=border_color,
                                    thickness=self.border_thickness,
                                    fill_color=None, show_label=show_label,
                                    label=label, label_color=self.text_color,
                                    label_bg_color=border_color)
            elif border_type == BorderType.CIRCLE:
                self.represent_circle(draw=draw, tlwh=[x, y, w, h],
                                      show_border=show_border,
                                      outline_color=border_color,
                                      thickness=self.border_thickness,
                                      fill_color=None, show_label=show_label,
                                      label=label, label_color=self.text_color,
                                      label_bg_color=border_color)
            elif border_type == BorderType.POINT:
                self.represent_point(draw=draw, tlwh=[x, y, w, h],
                                     show_border=show_border,
                                     outline_color=border_color,
                                     thickness=self.border_thickness * 3,
                                     fill_color=border_color,
                                     show_label=show_label, label=label,
                                     label_color=self.text_color,
                                     label_bg_color=border_color,
                                     ref_pos=ref_pos)

            # Trace, after the shape, whatever the shape kind.
            if show_trace and KEY.TRACE in obj.keys() and trace_len_limit > 0:
                self.draw_trace_line(draw, trace=obj.get(KEY.TRACE),
                                     line_color=border_color,
                                     thickness=self.border_thickness,
                                     ref_pos=ref_pos, limit=trace_len_limit)
        return draw

    def draw_detections(self, img, detections, show_bbox=True,
                        random_color=False, show_label=True,
                        show_confidence=True, show_classname=True,
                        show_class_id=True):
        cv_im_rgba = cv2.cvtColor(img.copy(), cv2.COLOR_BGR2RGBA)
        pil_base_im = Image.fromarray(cv_im_rgba, "RGBA")
        pil_viz_im = Image.new("RGBA", pil_base_im.size, (255, 255, 255, 0))
        draw = ImageDraw.Draw(pil_viz_im, "RGBA")
        self.draw_objects(draw=draw, objs=detections, show_border=show_bbox,
                          random_color=random_color,
                          border_type=BorderType.RECT, show_label=show_label,
                          show_classname=show_classname,
                          show_confidence=show_confidence,
                          show_class_id=show_class_id, show_tid=False,
                          show_trace=False)
        pil_out = Image.alpha_composite(pil_base_im, pil_viz_im)
        cv_im_processed = cv2.cvtColor(np.array(pil_out), cv2.COLOR_RGBA2BGR)
        return cv_im_processed

    def draw_tracks(self, img, tracks, show_bbox=True, random_color=False,
                    show_label=True, show_classname=True, show_track_id=False,
                    show_trace=True, trace_len_limit=5, ref_pos=(.5, .5)):
        cv_im_rgba = cv2.cvtColor(img.copy(), cv2.COLOR_BGR2RGBA)
        pil_base_im = Image.fromarray(cv_im_rgba, "RGBA")
        pil_viz_im = Image.new("RGBA", pil_base_im.size, (255, 255, 255, 0))
        draw = ImageDraw.Draw(pil_viz_im, "RGBA")
        self.draw_objects(draw=draw, objs=tracks, show_border=show_bbox,
                          random_color=random_color,
                          border_type=BorderType.RECT, show_label=show_label,
                          show_confidence=False, show_class_id=False,
                          show_classname=show_classname, show_tid=show_track_id,
                          show_trace=show_trace,
                          trace_len_limit=trace_len_limit, ref_pos=ref_pos)
        pil_out = Image.alpha_composite(pil_base_im, pil_viz_im)
        cv_im_processed = cv2.cvtColor(np.array(pil_out), cv2.COLOR_RGBA2BGR)
        return cv_im_processed
