"""Video in and out on FFmpeg's libraries (PyAV), for annotating frames.

``open_frames`` reads a video file, a folder of images, a printf pattern such
as ``img1/%06d.jpg`` or a MOTChallenge sequence folder, and yields BGR uint8
frames (the layout the drawer and OpenCV use) with their 1-based index and
timestamp::

    from orun_sdk.visualize.video import open_frames, VideoWriter

    with open_frames("clip.mp4") as src, \\
            VideoWriter("out.mp4", fps=src.fps, time_base=src.time_base,
                        audio_from="clip.mp4") as out:
        for frame in src:
            out.write(draw(frame.image), pts=frame.pts)

``VideoWriter`` encodes to a hidden temporary file next to OUT and renames it
to OUT only once the file is complete and re-reads with the number of frames
written; on any failure the temporary file is removed and an existing OUT is
left as it was.

Decoding and encoding run in FFmpeg's own threads, and PyAV releases the GIL
around them and around pixel-format conversion, so a drawing loop in Python
overlaps with both.

The package, one module per concern:

- ``formats``: extension sets, the container of each video extension, natural sort;
- ``frames``: ``Frame`` and the ``FrameSource`` base (read-ahead thread);
- ``sources``: ``open_frames``, which picks the source for a path;
  ``decoders`` (PyAV, OpenCV) and ``images`` (files, folders, patterns, MOT) hold them;
- ``options``: encoder settings and timing from the writer's arguments (pure);
- ``encoder``: the FFmpeg side of writing (stream set-up, conversion, threads);
- ``audio``: audio remuxed from another file; ``verify``: decode-back check;
- ``publish``: staging names and atomic publishing, shared with the command line;
- ``writer``: ``VideoWriter``, with ``target`` (the output path checked up front),
  ``accept`` (the frames it takes) and ``pacing`` (each frame's slot in time).
"""

from .errors import VideoError
from .formats import IMAGE_EXTENSIONS, VIDEO_EXTENSIONS
from .frames import Frame, FrameSource
from .sources import open_frames
from .writer import VideoWriter

__all__ = [
    "VideoError", "Frame", "FrameSource", "open_frames", "VideoWriter",
    "IMAGE_EXTENSIONS", "VIDEO_EXTENSIONS",
]
