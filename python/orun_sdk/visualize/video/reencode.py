"""Audio that the output container cannot hold as it is: re-encoded to a codec it can.

``audio.AudioCopy`` copies audio packets unchanged wherever the muxer takes the codec. Where
it does not (AAC into WebM, say), the stream is decoded and encoded again, to Opus
for WebM (Vorbis where this FFmpeg has no Opus encoder), AAC for MP4 and QuickTime,
MP3 for AVI. PyAV's encoder resamples and re-frames what it is given to the
encoder's format, rate and frame size itself.
"""

from __future__ import annotations

from fractions import Fraction
from typing import Any, Dict, List, Optional, Sequence

# Muxer -> encoders to re-encode to, best first. The native opus and vorbis
# encoders are FFmpeg's experimental ones: used only where the libraries are missing.
REENCODE_TO: Dict[str, Sequence[str]] = {
    "webm": ("libopus", "libvorbis", "opus", "vorbis"),
    "matroska": ("libopus", "aac", "libvorbis"),
    "mp4": ("aac",),
    "mov": ("aac",),
    "avi": ("libmp3lame", "ac3", "aac"),
}
_EXPERIMENTAL = frozenset({"opus", "vorbis"})
_NAMES = {"libopus": "Opus", "opus": "Opus", "libvorbis": "Vorbis", "vorbis": "Vorbis", "aac": "AAC",
          "libmp3lame": "MP3", "ac3": "AC-3"}


def codec_label(encoder: str) -> str:
    """A reader's name for an encoder's format ("libopus" -> "Opus")."""
    return _NAMES.get(encoder, encoder)


def choose_encoder(muxer: str, probe: Any) -> Optional[str]:
    """The first encoder of ``REENCODE_TO[muxer]`` that this FFmpeg has and that the
    muxer takes (``probe`` is a throwaway output container of that muxer), or None."""
    import av

    available = av.codecs_available
    for name in REENCODE_TO.get(muxer, ()):
        if name not in available:
            continue
        try:
            probe.add_stream(name, rate=48000)
        except (ValueError, av.error.FFmpegError):
            continue
        return name
    return None


def _rate_for(encoder: Any, rate: int) -> int:
    rates = list(encoder.audio_rates or ())
    if not rates or rate in rates:
        return rate
    higher = [r for r in rates if r >= rate]
    return min(higher) if higher else max(rates)


class Reencoder:
    """Decodes the packets of one input audio stream and encodes them into a new stream of ``container``."""

    def __init__(self, source: Any, container: Any, encoder_name: str):
        import av

        encoder = av.Codec(encoder_name, "w")
        ctx_in = source.codec_context
        channels = ctx_in.channels if hasattr(ctx_in, "channels") else len(ctx_in.layout.channels)
        rate = _rate_for(encoder, int(ctx_in.sample_rate or 48000))
        self.stream = container.add_stream(encoder_name, rate=rate)
        ctx = self.stream.codec_context
        # Mono or stereo, which every one of these encoders takes (FFmpeg's own Vorbis encoder stereo only).
        ctx.layout = "stereo" if channels >= 2 or encoder_name == "vorbis" else "mono"
        formats = [f.name for f in (encoder.audio_formats or ())]
        if formats:
            ctx.format = formats[0]
        ctx.bit_rate = 128000 if channels >= 2 else 64000
        ctx.time_base = Fraction(1, rate)
        self.stream.time_base = Fraction(1, rate)
        if encoder_name in _EXPERIMENTAL:
            ctx.options = dict(ctx.options or {}, strict="experimental")
        self._source = source

    def encode(self, packet: Any) -> List[Any]:
        """Packets of the new stream for one input packet (with its timestamps already shifted)."""
        out: List[Any] = []
        for frame in packet.decode():
            out.extend(self._encode_frame(frame))
        return out

    def _encode_frame(self, frame: Any) -> List[Any]:
        if frame.pts is not None and frame.pts < 0:
            return []  # before the first video frame (the muxer would shift the whole file)
        return list(self.stream.encode(frame))

    def flush(self) -> List[Any]:
        """What the decoder and the encoder still hold, at the end of the stream."""
        out: List[Any] = []
        for frame in self._source.codec_context.decode(None):
            out.extend(self._encode_frame(frame))
        out.extend(self.stream.encode(None))
        return out
