"""Audio copied from another file into the output, interleaved with the video
frames by time: remuxed where the container holds the codec, else re-encoded
(``reencode``)."""

from __future__ import annotations

from typing import Any, Dict, Iterator, List, Optional

from .errors import VideoError, reason
from .pyav import open_input
from .reencode import Reencoder

__all__ = ["AudioCopy"]


class AudioCopy:
    """The audio streams of ``path``, and what its video stream says about rate and start.

    ``source_rate``/``source_time_base`` are the video stream's (None without
    one); ``video_start`` is its first frame's time, so frames stamped from 0
    line up with the input's first frame rather than its start.
    """

    def __init__(self, path: str):
        import av

        try:
            self._in: Any = open_input(path)
        except (av.error.FFmpegError, OSError, ValueError, UnicodeError) as e:
            raise VideoError(f"cannot read audio from {path}: {reason(e)}") from None
        self.path = path
        self.streams: List[Any] = list(self._in.streams.audio)
        self.source_rate: Any = None
        self.source_time_base: Any = None
        self.video_start = 0.0
        if self._in.streams.video:
            v = self._in.streams.video[0]
            self.source_rate = v.average_rate or v.base_rate or v.guessed_rate
            self.source_time_base = v.time_base
            start = v.start_time
            self.video_start = float(start * v.time_base) if start is not None and v.time_base else 0.0
        self.encoders: Dict[int, str] = {}  # stream index -> the encoder it is re-encoded with
        self._coders: Dict[int, Reencoder] = {}
        self._map: Dict[int, Any] = {}
        self._packets: Optional[Iterator[Any]] = None
        self._pending: Any = None
        self._shift = 0.0

    def add_to(self, container: Any, shift: float) -> None:
        """Add the kept streams to ``container``; packets move ``shift`` seconds earlier."""
        self._shift = shift
        for s in self.streams:
            if s.index in self.encoders:
                coder = self._coders[s.index] = Reencoder(s, container, self.encoders[s.index])
                self._map[s.index] = coder.stream
            else:
                self._map[s.index] = container.add_stream_from_template(s)
        if self._map:
            self._packets = self._in.demux(*self.streams)

    def mux_until(self, container: Any, until: Optional[float]) -> None:
        """Copy audio packets up to ``until`` seconds (all of them for None)."""
        while self._packets is not None:
            packet, self._pending = self._pending, None
            if packet is None:
                packet = next(self._packets, None)
                if packet is None:
                    self._packets = None
                    for coder in self._coders.values():
                        container.mux(coder.flush())
                    return
            if packet.dts is None and packet.pts is None:
                continue  # demuxer flush marker
            tb = packet.time_base
            delta = int(round(self._shift / tb)) if self._shift else 0
            stamp = packet.dts if packet.dts is not None else packet.pts
            if until is not None and float((stamp - delta) * tb) > until:
                self._pending = packet
                return
            if delta:
                if packet.pts is not None and packet.pts - delta + (packet.duration or 0) <= 0:
                    continue  # before the first frame written
                if packet.pts is not None:
                    packet.pts -= delta
                if packet.dts is not None:
                    packet.dts -= delta
            coder = self._coders.get(packet.stream.index)
            if coder is not None:
                container.mux(coder.encode(packet))
                continue
            packet.stream = self._map[packet.stream.index]
            container.mux(packet)

    def close(self) -> None:
        if self._in is not None:
            audio_in, self._in = self._in, None
            audio_in.close()
