#!/usr/bin/env bash
# Makes the demo SD card: short pieces of our own in every format and
# encoding the player reads, an M3U and a PLS playlist, a station file for a
# loopback stream, and settings that choose the freepats patch set for MIDI.
#
#   make-demo-sd.sh SD_DIR [STREAM_DIR [STREAM_URL]]
#
# SD_DIR receives the card (made afresh). STREAM_DIR, when given, receives
# the files a loopback HTTP server serves for the station file; STREAM_URL is
# the address the station file names (default http://127.0.0.1:8765/demo.mp3).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 SD_DIR [STREAM_DIR [STREAM_URL]]" >&2
  exit 2
fi
SD=$1
STREAM=${2:-}
URL=${3:-http://127.0.0.1:8765/demo.mp3}
PATCHES=/usr/share/midi/freepats

for tool in sox ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

rm -rf "$SD"
mkdir -p "$SD/music" "$SD/3ds/orvanta"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

quiet() { "$@" >/dev/null 2>&1 || { echo "$0: failed: $*" >&2; exit 1; }; }

# Two sources at 44.1 kHz stereo in float: a plucked arpeggio and a chord.
notes=()
for n in C4 E4 G4 C5 G4 E4 C4 E4 G4 C5; do
  quiet sox -n -r 44100 -c 2 -e floating-point -b 32 "$WORK/$n-${#notes[@]}.wav" synth 0.28 pluck "$n" vol 0.6
  notes+=("$WORK/$n-${#notes[@]}.wav")
done
quiet sox "${notes[@]}" "$WORK/arpeggio.wav" fade 0 0 0.3
quiet sox -n -r 44100 -c 2 -e floating-point -b 32 "$WORK/chord.wav" \
  synth 3 sine 261.63 sine 329.63 remix 1,2 1,2 vol 0.4 fade 0.05 3 0.6

M=$SD/music
# Every WAV encoding: the chord for the PCM family, the arpeggio for the rest.
quiet sox "$WORK/chord.wav" -e signed-integer -b 16 "$M/wav-pcm16.wav"
quiet sox "$WORK/chord.wav" -e signed-integer -b 24 "$M/wav-pcm24.wav"
quiet sox "$WORK/chord.wav" -e floating-point -b 32 "$M/wav-float.wav"
quiet sox "$WORK/arpeggio.wav" -r 8000 -e a-law "$M/wav-alaw.wav"
quiet sox "$WORK/arpeggio.wav" -r 8000 -e u-law "$M/wav-ulaw.wav"
quiet sox "$WORK/arpeggio.wav" -r 22050 -e ms-adpcm "$M/wav-ms-adpcm.wav"
quiet sox "$WORK/arpeggio.wav" -r 22050 -e ima-adpcm "$M/wav-ima-adpcm.wav"
quiet sox "$WORK/chord.wav" -b 16 "$M/chord.flac"

tagged() {  # tagged SOURCE OUT TITLE CODEC-OPTIONS...
  local src=$1 out=$2 title=$3
  shift 3
  quiet ffmpeg -nostdin -y -i "$src" -metadata title="$title" -metadata artist="Orvanta demo" "$@" "$out"
}
tagged "$WORK/arpeggio.wav" "$M/arpeggio.mp3" "Arpeggio in MP3" -c:a libmp3lame -b:a 128k -id3v2_version 3
tagged "$WORK/chord.wav" "$M/chord.ogg" "Chord in Vorbis" -c:a libvorbis -q:a 4
tagged "$WORK/arpeggio.wav" "$M/arpeggio.opus" "Arpeggio in Opus" -c:a libopus -b:a 96k

# A standard MIDI file: a piano arpeggio over a held bass with a drum beat.
python3 - "$M/song.mid" <<'EOF'
import struct, sys

def var(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)

events = []  # (tick, bytes)
def note(start, length, channel, key, velocity=96):
    events.append((start, bytes([0x90 | channel, key, velocity])))
    events.append((start + length, bytes([0x80 | channel, key, 0])))

beat = 96
for bar, root in enumerate([48, 53, 55, 48]):
    base = bar * 4 * beat
    note(base, 4 * beat, 1, root - 12, 80)
    for i, step in enumerate([0, 4, 7, 12, 7, 4, 0, 4]):
        note(base + i * beat // 2, beat // 2, 0, root + 12 + step)
    for i in range(4):
        note(base + i * beat, beat // 4, 9, 36 if i % 2 == 0 else 38, 100)

track = bytearray()
track += var(0) + bytes([0xFF, 0x51, 3]) + (500000).to_bytes(3, "big")
track += var(0) + bytes([0xC0, 0]) + var(0) + bytes([0xC1, 32])
now = 0
for tick, data in sorted(events, key=lambda e: (e[0], e[1][0] & 0xF0 != 0x80)):
    track += var(tick - now) + data
    now = tick
track += var(0) + bytes([0xFF, 0x2F, 0])
with open(sys.argv[1], "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, beat))
    f.write(b"MTrk" + struct.pack(">I", len(track)) + track)
EOF

cat >"$M/demo.m3u" <<'EOF'
#EXTM3U
#EXTINF:3,Chord in FLAC
sdmc:/music/chord.flac
#EXTINF:3,Arpeggio in MP3
sdmc:/music/arpeggio.mp3
#EXTINF:3,Chord in Vorbis
sdmc:/music/chord.ogg
EOF
cat >"$M/demo.pls" <<'EOF'
[playlist]
File1=sdmc:/music/arpeggio.opus
Title1=Arpeggio in Opus
File2=sdmc:/music/wav-pcm24.wav
Title2=Chord in 24-bit PCM
File3=sdmc:/music/song.mid
Title3=MIDI song
NumberOfEntries=3
Version=2
EOF
printf '{"station": {"url": "%s"}}\n' "$URL" >"$M/radio.json"

# The patch set: the card reaches the system's freepats through a link, and
# our configuration names the patches by their paths on the card.
ln -s "$PATCHES" "$SD/freepats"
{
  echo "dir /freepats"
  for system in /etc/timidity/freepats.cfg "$PATCHES/freepats.cfg"; do
    if [ -r "$system" ]; then
      grep -v '^dir ' "$system"
      break
    fi
  done
} >"$SD/freepats.cfg"
cat >"$SD/3ds/orvanta/config.json" <<'EOF'
{
	"Note": "Orvanta settings. Before editing, read \"The settings file\" in the README.",
	"settings": {
		"theme": 0,
		"WildMidiCFG": "/freepats.cfg",
		"language": "sy"
	},
	"playlists": []
}
EOF

if [ -n "$STREAM" ]; then
  rm -rf "$STREAM"
  mkdir -p "$STREAM"
  tagged "$WORK/chord.wav" "$STREAM/demo.mp3" "Loopback stream" -c:a libmp3lame -b:a 128k
fi
echo "demo SD card in $SD"
