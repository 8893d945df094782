"""``VideoWriter``: frames checked, encoded on the writer's threads, and the file
published under its name only once it is complete and verified."""

from __future__ import annotations

import os
import weakref
from fractions import Fraction
from types import TracebackType
from typing import Callable, List, Mapping, Optional, Tuple, Type, Union

import numpy as np

from . import accept, publish, target, verify
from . import options as opts
from .audio import AudioCopy
from .encoder import Encoder, check_encoder, check_muxer, find_encoder, subsampling
from .errors import VideoError, reason
from .pacing import Pacing
from .sources import PathLike

__all__ = ["VideoWriter"]


def _let_go(audio: Optional[AudioCopy], encoder: Optional[Encoder], temp: Optional[str]) -> None:
    """A dropped writer's clean-up: nothing here may wait on the writer's threads."""
    if encoder is not None:
        encoder.abandon()
    if audio is not None:
        try:
            audio.close()
        except Exception:
            pass
    if temp is not None:
        publish.remove_quietly(temp)


class VideoWriter:
    """Encode BGR frames to a video file that appears only when it is complete.

    ``path``'s extension picks the container and the default encoder:
    ``.mp4``/``.m4v``/``.mov`` H.264 (libx264, yuv420p, ``movflags=+faststart`` so
    browsers start playing at once), ``.mkv`` H.264, ``.webm`` VP9 (libvpx-vp9,
    yuv420p, constant quality 32), ``.avi`` MPEG-4 part 2 (qscale 3).

    - ``fps``: nominal rate (int, float or Fraction); ``time_base``: the unit of the
      ``pts`` given to ``write`` (default 1/fps). Without them, the video stream of
      ``audio_from`` provides both, else 25 fps.
    - ``codec``, ``crf`` or ``bitrate`` (bits per second), ``preset`` (x264/x265
      presets such as "veryfast"; "realtime", "good" or "best" for VP8/VP9),
      ``pix_fmt`` (e.g. "yuv444p" to keep odd sizes exactly), ``options`` (more
      encoder options, strings), ``threads`` (None: FFmpeg's choice).
    - ``audio_from``: a file whose audio streams are copied into the output unchanged
      (remuxed, not re-encoded); a stream the container cannot hold is re-encoded, with
      a notice (AAC into ``.webm`` becomes Opus, or Vorbis without an Opus encoder).
    - ``overwrite``: replace an existing ``path`` (refused otherwise, before any work).
    - ``verify``: re-open the finished file and decode it before publishing it.
    - ``threaded``: encode and mux on a thread of the writer's own, so ``write``
      returns once the frame is copied (same bytes as ``threaded=False``). An error
      there is raised by the next ``write`` or by ``close``.
    - ``size``: the (width, height) the frames will have, when known: the encoder is
      opened with the final settings here (``check_size``), so an option or a size it
      refuses fails now, by name, rather than at the first frame.
    - ``on_notice``: called with each notice as it arises; they are also kept in
      ``notices``. The library never prints.

    Frames are written as they come: the writer sets no rotation flag, so frames read
    with ``open_frames`` (already upright) play upright. Sizes that the pixel format
    cannot hold (odd sizes in 4:2:0) gain one column or row copied from the edge, with
    a notice; no pixel is cropped.

    The file is encoded under a hidden temporary name in ``path``'s folder and renamed
    to ``path`` by ``close()`` (or leaving the ``with`` block normally) once every
    frame was accepted, the muxer closed cleanly and the file re-reads with the number
    of frames written. Otherwise the temporary file is removed, ``path`` is left
    untouched and ``VideoError`` says why. Leaving the block by an exception discards
    the output and lets that exception through.
    """

    def __init__(self, path: PathLike, *, fps: Optional[Union[float, Fraction]] = None,
                 time_base: Optional[Fraction] = None, codec: Optional[str] = None,
                 crf: Optional[float] = None, bitrate: Optional[int] = None,
                 preset: Optional[str] = None, pix_fmt: Optional[str] = None,
                 audio_from: Optional[PathLike] = None, overwrite: bool = False,
                 options: Optional[Mapping[str, str]] = None, threads: Optional[int] = None,
                 verify: bool = True, threaded: bool = True,
                 on_notice: Optional[Callable[[str], None]] = None,
                 size: Optional[Tuple[int, int]] = None):
        self.path = target.text_path(path)
        self.notices: List[str] = []
        self._on_notice = on_notice
        self.frames = 0
        self.verify = verify
        self._state = "open"  # open -> closed | failed
        self._failure: Optional[str] = None
        self._reported = False
        self._threaded, self._threads, self._overwrite = threaded, threads, overwrite
        self._encoder: Optional[Encoder] = None  # from the first frame on
        self._audio: Optional[AudioCopy] = None
        self._temp: Optional[str] = None
        self._size: Optional[Tuple[int, int]] = None  # of the frames written
        self._encoded_size: Optional[Tuple[int, int]] = None  # of the frames encoded
        self._encoded = 0  # frames encoded: written, repeated, not dropped

        self._container = opts.container_for(self.path)
        target.check_target(self.path, overwrite)
        self.codec, formats = find_encoder(self.path, codec or self._container.codec)
        self.pix_fmt = opts.pick_pix_fmt(self.path, self.codec, formats, pix_fmt)
        self._align = subsampling(self.path, self.pix_fmt)
        self._settings = opts.encoder_settings(self.path, self.codec, crf=crf, bitrate=bitrate,
                                               preset=preset, options=options)
        opts.check_timing_arguments(fps, time_base)
        self.audio_from: Optional[str] = None
        if audio_from is not None:
            self._open_audio(target.text_path(audio_from))
        source = self._audio
        self._timing = opts.resolve_timing(fps, time_base, source and source.source_rate,
                                           source and source.source_time_base, self._container.vfr)
        self.fps: Fraction = self._timing.fps
        self.time_base: Fraction = self._timing.time_base
        self._pacing = Pacing(self._timing, self._container, self._notice)
        try:
            self._check_output(size)
        except BaseException:
            self._close_audio()
            raise
        # Dropped unclosed, the writer still lets go of its threads and files:
        # the finalizer holds what it releases, never the writer itself.
        self._finalizer = weakref.finalize(self, _let_go, self._audio, None, None)

    def check_size(self, width: int, height: int) -> None:
        """Open the encoder with the final settings for ``width`` x ``height`` frames and drop
        it: VideoError naming the option or the size limit it refuses. Nothing is written."""
        ew, eh = opts.encoded_size(width, height, self._align)
        opts.check_frame_size(self.path, ew, eh)
        check_encoder(self.path, self.codec, self.pix_fmt, self._settings, (ew, eh), self._timing)

    # -- setting up ------------------------------------------------------------------------

    def _open_audio(self, audio_path: str) -> None:
        target.check_not_input(self.path, audio_path)
        self._audio = AudioCopy(audio_path)
        self.audio_from = audio_path
        if not self._audio.streams:
            self._notice(f"{audio_path} has no audio to copy")

    def _check_output(self, size: Optional[Tuple[int, int]]) -> None:
        """What the muxer (and, with ``size``, the encoder) refuses, before any frame."""
        check_muxer(self.path, self._container, self.codec, self._timing, self._audio, self._notice)
        if self._audio is not None and not self._audio.streams:
            self._close_audio()
        if size is not None:
            self.check_size(*size)

    def _notice(self, message: str) -> None:
        self.notices.append(message)
        if self._on_notice is not None:
            self._on_notice(message)

    def _start(self, width: int, height: int, pts: Optional[int]) -> Encoder:
        """The encoder, made for the first frame's size."""
        ew, eh = self._encoded_size = opts.encoded_size(width, height, self._align)
        if (ew, eh) != (width, height):
            ax, ay = self._align
            self._notice(f"{width}x{height} frames are written as {ew}x{eh}: {self.codec} in {self.pix_fmt} "
                         f"needs sizes divisible by {ax}x{ay}, so the last column/row is repeated "
                         f"(pix_fmt='yuv444p' keeps the size)")
        self._temp = publish.stage_file(self.path, os.path.splitext(self.path)[1])
        # Frames stamped from 0 line up with the input's first frame, not its start time.
        shift = self._audio.video_start if self._audio is not None and pts is None else 0.0
        encoder = Encoder(self._temp, self._container, self.codec, self.pix_fmt, self._settings,
                          (ew, eh), self._timing, self._threads, self._audio, shift, self._threaded,
                          self.path)
        self._finalizer.detach()
        self._finalizer = weakref.finalize(self, _let_go, self._audio, encoder, self._temp)
        return encoder

    # -- failing ---------------------------------------------------------------------------

    def _fail(self, why: str) -> VideoError:
        """Discard the output; the caller raises the error returned, so it counts as reported."""
        self._failure = self._failure or why
        self._discard()
        self._state = "failed"
        self._reported = True
        return VideoError(f"cannot write {self.path}: {why}")

    def _discard(self) -> None:
        self._finalizer.detach()
        if self._encoder is not None:
            self._encoder.discard()
        try:
            self._close_audio()
        except Exception:
            pass
        if self._temp is not None:
            publish.remove_quietly(self._temp)  # OUT itself was never touched

    def _close_audio(self) -> None:
        if self._audio is not None:
            audio, self._audio = self._audio, None
            audio.close()

    # -- writing ---------------------------------------------------------------------------

    def write(self, frame_bgr: np.ndarray, pts: Optional[int] = None, *, copy: bool = True) -> None:
        """Encode one BGR uint8 frame (height x width x 3).

        ``pts`` is its presentation time in ``time_base`` units (strictly increasing);
        without it, frames follow each other at ``fps``. Every frame must have the
        size of the first. A frame that is refused (wrong type, size or pts) raises
        ``TypeError``/``ValueError``, and the output will not be published.

        Frames are encoded on a thread of the writer's own, so ``write`` keeps a
        copy of the frame; ``copy=False`` lets it keep the array itself, for a
        caller that hands over a new array every time and never changes it after.
        """
        import av

        if self._state != "open":
            raise VideoError(f"cannot write {self.path}: the writer is "
                             f"{'closed' if self._state == 'closed' else 'failed: ' + str(self._failure)}")
        try:
            width, height, pts = accept.checked(frame_bgr, pts, self._size, self.frames + 1,
                                                self._pacing.last_pts)
        except (TypeError, ValueError) as e:
            self._failure = self._failure or f"frame {self.frames + 1} was refused ({e})"
            raise
        try:
            if self._encoder is None:
                self._size = (width, height)
                self._encoder = self._start(width, height, pts)
            pts, out_pts, repeats = self._pacing.stamps(self.frames, pts)
            failure = self._encoder.failure()
            if failure:
                raise self._fail(failure)
            # The encoding thread reads the frame later: a copy of our own,
            # since the caller may reuse its array as soon as write returns.
            image = accept.encodable(frame_bgr, self._encoded_size, self._threaded and copy)
            if out_pts is None:  # its slot is taken
                self._pacing.drop(pts, image)
            else:
                for previous, slot in self._pacing.fill(repeats):
                    self._put(previous, slot)
                self._put(image, out_pts, float(pts * self.time_base))
                self._pacing.shown(pts, out_pts, image)
        except VideoError:
            raise
        except (av.error.FFmpegError, OSError, ValueError, TypeError) as e:
            raise self._fail(f"{reason(e)} (frame {self.frames + 1})") from None
        self.frames += 1

    def _put(self, image: np.ndarray, out_pts: int, time: Optional[float] = None) -> None:
        assert self._encoder is not None
        if time is None:
            time = float(out_pts * self._timing.codec_time_base)
        self._encoder.put(image, out_pts, time, self.frames + 1)
        self._encoded += 1

    # -- finishing -------------------------------------------------------------------------

    def close(self, *, publish_with: Optional[Callable[[Callable[[], None]], None]] = None) -> None:
        """Finish the file and publish it under ``path``; raise ``VideoError`` if it cannot be.

        ``publish_with(rename)``, when given, runs the final rename (or raises
        instead, and the output is discarded): a caller that may be stopped
        decides there, under its own lock, whether the file may still appear.
        """
        import av

        if self._state == "closed":
            return
        if self._state == "failed":
            if self._reported:
                return  # already raised once; leaving the with block does not raise it again
            self._reported = True
            raise VideoError(f"cannot write {self.path}: {self._failure}")
        if self._failure is not None:
            raise self._fail(self._failure)
        if self._encoder is None:
            raise self._fail("no frames were written")
        failure = self._encoder.join()
        if failure:
            raise self._fail(failure)
        self._pacing.notice_at_end()
        try:
            self._encoder.finish()
            self._close_audio()
            publish.sync_file(str(self._temp))
        except (av.error.FFmpegError, OSError, ValueError) as e:
            raise self._fail(reason(e)) from None
        if self.verify:
            problem = self._check_file()
            if problem:
                raise self._fail(f"the finished file does not verify: {problem}")
        try:
            if publish_with is None:
                self._publish()
            else:
                publish_with(self._publish)
        except BaseException:
            if self._state == "open":  # refused by publish_with: nothing appears
                self._fail("stopped before it was published")
            raise
        self._state = "closed"

    def _check_file(self) -> Optional[str]:
        """None when the finished file reads back whole, else what is wrong with it."""
        assert self._temp is not None and self._encoded_size is not None
        return verify.check_file(self._temp, self._encoded, self._encoded_size)

    def _publish(self) -> None:
        assert self._temp is not None
        try:
            publish.publish(self._temp, self.path, overwrite=self._overwrite)
        except publish.Appeared:
            raise self._fail("it appeared while writing and is left as it is") from None
        except OSError as e:
            raise self._fail(reason(e)) from None
        self._temp = None
        self._finalizer.detach()

    def abort(self) -> None:
        """Discard the output: the temporary file goes, ``path`` stays as it was."""
        if self._state == "open":
            self._discard()
            self._failure = self._failure or "aborted"
            self._state = "failed"

    def __enter__(self) -> "VideoWriter":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if exc_type is not None:
            self.abort()
            return
        self.close()

