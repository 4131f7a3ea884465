#!/usr/bin/env bash
# Draws audio-background.png, the picture an audio-only record shows while it
# plays: a dark grey field with a lighter ring around five sound-level bars.
# Made with ffmpeg's per-pixel expression filter so it needs nothing beyond
# the encoder castrel already uses. Run it from anywhere; it rewrites the PNG
# beside this script (8-bit RGBA, 1480x780).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
W=1480 H=780 CX=740 CY=390
field="41 42 46" mark="58 60 65"
# Inside the emblem: a ring of radius 150..170 or one of five bars 22 px wide,
# 48 px apart, with heights 70, 130, 190, 130, 70 centred on the middle line.
ring="between(hypot(X-$CX,Y-$CY),150,170)"
bars=""
i=0
for h in 70 130 190 130 70; do
  x=$((CX + (i - 2) * 48))
  bars="$bars+between(X,$((x - 11)),$((x + 11)))*between(Y,$((CY - h / 2)),$((CY + h / 2)))"
  i=$((i + 1))
done
in="gt($ring$bars,0)"
read -r fr fg fb <<<"$field"
read -r mr mg mb <<<"$mark"
ffmpeg -v error -y -f lavfi -i "color=c=black:s=${W}x${H}:d=1,format=rgba" -frames:v 1 \
  -vf "geq=r='if($in,$mr,$fr)':g='if($in,$mg,$fg)':b='if($in,$mb,$fb)':a=255" \
  -pix_fmt rgba "$here/audio-background.png"
