"""The FFmpeg side of the writer: the encoder looked up, the muxer asked what it
holds, and one output container encoded, with its threads.

Frames go BGR -> the encoder's pixel format in ``Encoder.convert`` (the one
place that conversion happens), on two converting threads, and are encoded
and muxed in order on an encoding thread of their own (or all of it in the
caller's thread, unthreaded: the same bytes either way).
"""

from __future__ import annotations

import io
import os
import queue
import threading
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Callable, List, Mapping, Optional, Tuple

from . import colour, options, reencode
from .audio import AudioCopy
from .errors import VideoError, reason
from .formats import Container
from .options import EncoderSettings, Timing

__all__ = ["open_output", "find_encoder", "subsampling", "check_muxer", "check_encoder", "check_settings",
           "Encoder"]

_END = object()  # end of the encoding thread's queue
QUEUE_DEPTH = 4  # frames handed over and not yet encoded
CONVERTERS = 2  # converting a frame costs about as much as encoding it


_CLEARED: set = set()  # encoder libraries whose allocations are zero-filled


def clear_encoder_memory(codec: str) -> None:
    """Make the encoder's output depend on its frames and settings alone.

    libx264 reads parts of its frame buffers before writing them (sizes that
    are not multiples of 16 show it most), and what earlier work left there
    changes the file; zero-filled allocations give every run what a fresh
    process gets.
    """
    library = "libx264" if codec.startswith("libx264") else None
    if library is None or library in _CLEARED:
        return
    import av  # noqa: F401  (loads the library to be redirected)

    from ._encoder_memory import zero_fill

    zero_fill(library)
    _CLEARED.add(library)


def open_output(path: str, format: str, options: Mapping[str, str]) -> Any:
    import av

    return av.open(path, "w", format=format, container_options=dict(options))


def find_encoder(path: str, name: str) -> Tuple[str, List[str]]:
    """(FFmpeg's name of the video encoder ``name``, the pixel formats it takes)."""
    import av

    try:
        encoder = av.Codec(name, "w")
    except (av.error.FFmpegError, ValueError) as e:
        raise VideoError(f"cannot write {path}: no encoder {name!r} ({reason(e)})") from None
    if encoder.type != "video":
        raise VideoError(f"cannot write {path}: {name!r} is not a video encoder")
    return encoder.name, [f.name for f in (encoder.video_formats or ())]


def subsampling(path: str, pix_fmt: str) -> Tuple[int, int]:
    """Horizontal and vertical chroma subsampling factors of a pixel format (2, 2 for yuv420p)."""
    import av

    try:
        fmt = av.VideoFormat(pix_fmt, 4, 4)
    except (ValueError, av.error.FFmpegError):
        raise VideoError(f"cannot write {path}: unknown pixel format {pix_fmt!r}") from None
    if len(fmt.components) < 3:
        return 1, 1
    chroma = fmt.components[1]
    return 4 // max(chroma.width, 1), 4 // max(chroma.height, 1)


def check_muxer(path: str, container: Container, codec: str, timing: Timing,
                audio: Optional[AudioCopy], notice: Callable[[str], None]) -> None:
    """Ask the muxer up front whether it takes the codec; audio streams it cannot hold
    are re-encoded to a codec it can, or dropped where this FFmpeg has none."""
    import av

    probe = av.open(io.BytesIO(), "w", format=container.format)
    try:
        try:
            probe.add_stream(codec, rate=timing.fps)
        except ValueError as e:
            raise VideoError(f"cannot write {path}: {reason(e)}") from None
        if audio is None:
            return
        kept = []
        for s in audio.streams:
            name = s.codec_context.name
            try:
                probe.add_stream_from_template(s)
            except ValueError:
                encoder = reencode.choose_encoder(container.format, probe)
                if encoder is None:
                    notice(f"audio stream {s.index} ({name}) of {audio.path} is left out: "
                           f"{container.format} cannot hold {name}")
                    continue
                audio.encoders[s.index] = encoder
                notice(f"audio stream {s.index} ({name}) of {audio.path} is re-encoded to "
                       f"{reencode.codec_label(encoder)}: {container.format} cannot hold {name}")
            kept.append(s)
        audio.streams = kept
    finally:
        probe.close()


def _configure(ctx: Any, size: Tuple[int, int], pix_fmt: str, settings: EncoderSettings,
               timing: Timing, threads: Optional[int]) -> Optional[colour.Colour]:
    """Everything the encoder is told but its private options; the colour it is tagged with."""
    ctx.width, ctx.height = size
    ctx.pix_fmt = pix_fmt
    ctx.time_base = timing.codec_time_base
    ctx.thread_type = "AUTO"
    ctx.thread_count = threads or 0
    if settings.bitrate:
        ctx.bit_rate = settings.bitrate
    elif settings.constant_quality:
        ctx.bit_rate = 0  # constant quality, not a bitrate cap
    if settings.qscale is not None:
        ctx.qscale = settings.qscale
    # BT.601 with all four tags (see colour for why); Encoder.convert converts to it.
    chosen = colour.output_colour(*size, pix_fmt)
    colour.tag_codec_context(ctx, chosen)
    return chosen


def check_encoder(path: str, codec: str, pix_fmt: str, settings: EncoderSettings,
                  size: Tuple[int, int], timing: Timing) -> None:
    """Open the encoder with the final settings for frames of ``size`` and drop it, so
    that a setting or a size it refuses fails before any frame is drawn, by name."""
    import av

    def refusal(options: Mapping[str, str]) -> Optional[str]:
        ctx = av.CodecContext.create(codec, "w")
        _configure(ctx, size, pix_fmt, settings, timing, 1)
        ctx.options = dict(options)
        try:
            ctx.open()
        except (av.error.FFmpegError, ValueError) as e:
            return reason(e).split(": ", 1)[0]  # PyAV appends the call, options and all
        return None

    why = refusal(settings.options)
    if why is None:
        return
    width, height = size
    if refusal({}) is not None:
        raise VideoError(f"cannot write {path}: {codec} cannot encode {width}x{height} {pix_fmt} frames ({why})")
    for key, value in settings.options.items():
        if refusal({key: value}) is not None:
            raise VideoError(f"cannot write {path}: {codec} does not take {key} {value!r} ({why})")
    raise VideoError(f"cannot write {path}: {codec} does not take the options "
                     f"{dict(settings.options)} together ({why})")


def check_settings(path: str, *, size: Tuple[int, int] = (64, 64), codec: Optional[str] = None,
                   crf: Optional[float] = None, bitrate: Optional[int] = None,
                   preset: Optional[str] = None, pix_fmt: Optional[str] = None) -> None:
    """What ``VideoWriter`` would refuse about these settings for a file named like ``path``
    (VideoError/ValueError naming the option), without looking at ``path`` itself: for
    checking many outputs' settings once, before any of them is written."""
    path = os.fspath(path)
    container = options.container_for(path)
    name, formats = find_encoder(path, codec or container.codec)
    chosen = options.pick_pix_fmt(path, name, formats, pix_fmt)
    settings = options.encoder_settings(path, name, crf=crf, bitrate=bitrate, preset=preset, options=None)
    timing = options.resolve_timing(None, None, None, None, container.vfr)
    check_muxer(path, container, name, timing, None, lambda _: None)
    ew, eh = options.encoded_size(*size, subsampling(path, chosen))
    options.check_frame_size(path, ew, eh)
    check_encoder(path, name, chosen, settings, (ew, eh), timing)


class Encoder:
    """One output file being encoded: its container, video stream and copied audio.

    ``put`` takes frames in order; with ``threaded`` they are converted and
    encoded on threads of the encoder's own, and an error there is reported by
    ``failure()``. ``finish`` flushes and closes the file; ``discard`` drops it.
    """

    def __init__(self, temp: str, container: Container, codec: str, pix_fmt: str,
                 settings: EncoderSettings, size: Tuple[int, int], timing: Timing,
                 threads: Optional[int], audio: Optional[AudioCopy], audio_shift: float,
                 threaded: bool, name: str):
        self.size = size
        self.pix_fmt = pix_fmt
        self.time_base = timing.codec_time_base
        self._interval = 1 / timing.fps  # seconds a frame is shown, as far as the rate says
        self._end: Any = None  # the time the last frame shown so far ends, in seconds
        self._first_dts: Any = None
        self.audio = audio
        self._reformatters = threading.local()  # BGR -> the encoder's pixel format, per thread
        self._queue: Any = None  # queue.Queue while the encoding thread runs
        self._converters: Optional[ThreadPoolExecutor] = None
        self._thread: Optional[threading.Thread] = None
        self._error: Optional[Tuple[BaseException, int]] = None
        self._abandon = False
        self._dropped = False  # dropped unclosed: the encoding thread closes the file as it ends
        clear_encoder_memory(codec)
        self._container: Any = open_output(temp, container.format, container.options)
        self._stream = self._add_video(codec, settings, timing, threads)
        if audio is not None:
            audio.add_to(self._container, audio_shift)
        if threaded:
            self._queue = queue.Queue(QUEUE_DEPTH)
            self._converters = ThreadPoolExecutor(CONVERTERS, thread_name_prefix=f"VideoWriter {name} convert")
            self._thread = threading.Thread(target=self._work, name=f"VideoWriter {name}", daemon=True)
            self._thread.start()

    @property
    def threaded(self) -> bool:
        return self._queue is not None

    def _add_video(self, codec: str, settings: EncoderSettings, timing: Timing, threads: Optional[int]) -> Any:
        stream = self._container.add_stream(codec, rate=timing.fps)
        stream.time_base = timing.codec_time_base
        # Set on the codec context itself: PyAV 19 deprecates the stream's copies of these.
        self._colour = _configure(stream.codec_context, self.size, self.pix_fmt, settings, timing, threads)
        stream.codec_context.options = dict(settings.options)
        return stream

    def convert(self, image: Any, pts: int) -> Any:
        """A BGR uint8 array (of the encoded size) -> a frame in the encoder's pixel
        format, stamped ``pts`` in the encoder's time base, as the encoder would convert it.

        Every frame the writer encodes goes through here.
        """
        import av

        # Wraps the array without copying it again (a full copy costs
        # milliseconds at 1080p); the frame keeps the array alive.
        frame = av.VideoFrame.from_numpy_buffer(image, format="bgr24")
        frame.pts = pts
        frame.time_base = self.time_base
        # One converter per thread (a converter is not to be shared), each
        # single-threaded: the encoder's own sets up FFmpeg's thread pool for
        # every frame.
        reformatter = getattr(self._reformatters, "one", None)
        if reformatter is None:
            from av.video.reformatter import VideoReformatter

            reformatter = self._reformatters.one = VideoReformatter()
        width, height = self.size
        return reformatter.reformat(frame, width, height, self.pix_fmt, **colour.write_args(self._colour))

    def put(self, image: Any, pts: int, time: float, number: int) -> None:
        """Encode frame ``number``: a BGR array shown at ``time`` seconds, ``pts`` in the
        encoder's time base. The array must not change afterwards.

        Threaded, the frame is queued: check ``failure()`` first.
        """
        if self._queue is None or self._converters is None:
            self._encode(self.convert(image, pts), time)
            return
        self._queue.put((self._converters.submit(self.convert, image, pts), time, number))

    def failure(self) -> Optional[str]:
        """What went wrong on the encoding thread, or None."""
        if self._error is None:
            return None
        error, number = self._error
        return f"{reason(error)} (frame {number})"

    def _encode(self, frame: Any, time: float) -> None:
        if isinstance(frame, Future):
            frame = frame.result()  # converted on a converting thread; frames stay in order
        packets = self._timed(self._stream.encode(frame))
        if self.audio is not None:
            self.audio.mux_until(self._container, time)
        self._container.mux(packets)

    def _timed(self, packets: List[Any]) -> List[Any]:
        """Packets with a duration: without one the muxer ends the stream where the last
        frame starts (MP4's edit list included), and browsers never show that frame."""
        for packet in packets:
            tb = packet.time_base
            if not packet.duration and tb:
                packet.duration = max(1, int(round(self._interval / tb)))
            if self._first_dts is None and packet.dts is not None and tb:
                self._first_dts = packet.dts * tb
            if packet.pts is not None and tb:
                end = (packet.pts + packet.duration) * tb
                self._end = end if self._end is None else max(self._end, end)
        return packets

    def _last(self, packets: List[Any]) -> List[Any]:
        """The flushed packets, the last of which lasts to the end of the latest frame: MP4
        ends the track at the last packet's dts plus its duration, and a frame after a gap
        in the times (B-frames cut off a stream copy) would lie past the end."""
        packets = self._timed(packets)
        if packets and self._end is not None:
            last = packets[-1]
            if last.dts is not None and last.time_base:
                shift = min(self._first_dts or 0, 0)  # B-frames: decoding starts before 0
                needed = int(round((self._end + shift) / last.time_base)) - last.dts
                last.duration = max(last.duration, needed)
        return packets

    def _work(self) -> None:
        """The encoding thread: frames from ``put`` in order, until the end marker."""
        while True:
            try:
                # Woken now and then: a writer dropped unclosed says so by a flag only.
                item = self._queue.get(timeout=0.25)
            except queue.Empty:
                item = None
            if item is _END or self._dropped:
                break
            if item is None:
                continue
            if self._error is not None or self._abandon:
                continue  # drained, so that put() never waits on a full queue
            frame, time, number = item
            try:
                self._encode(frame, time)
            except BaseException as e:  # reported by the next put() or by join()
                self._error = (e, number)
        if self._dropped:
            self._close_quietly()

    def join(self) -> Optional[str]:
        """Wait for the threads to finish what was put; what went wrong there, or None."""
        if self._thread is not None:
            self._queue.put(_END)
            self._thread.join()
            self._thread = None
            self._queue = None
        if self._converters is not None:
            self._converters.shutdown(wait=True)
            self._converters = None
        return self.failure()

    def finish(self) -> None:
        """Flush the encoder and the rest of the audio, and close the file (after ``join``)."""
        self._container.mux(self._last(self._stream.encode(None)))
        if self.audio is not None:
            self.audio.mux_until(self._container, None)
        container, self._container = self._container, None
        container.close()

    def abandon(self) -> None:
        """Let go of everything without waiting, from any thread (the owner was dropped
        unclosed). A garbage collection may run this on any thread, the encoder's
        own included, holding who knows which lock: so it waits for nothing, and
        the threads end by themselves within moments."""
        self._abandon = self._dropped = True
        if self._converters is not None:
            self._converters.shutdown(wait=False, cancel_futures=True)
        # The queue is not touched: this thread may hold its lock right now.
        if self._queue is None:
            self._close_quietly()

    def _close_quietly(self) -> None:
        container, self._container = self._container, None
        if container is not None:
            try:
                container.close()
            except Exception:
                pass  # the file goes anyway

    def discard(self) -> None:
        """Stop the threads and close the file, whatever state it is in."""
        self._abandon = True
        self.join()
        if self._container is not None:
            container, self._container = self._container, None
            try:
                container.close()
            except Exception:
                pass  # the file goes anyway
