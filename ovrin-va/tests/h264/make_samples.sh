#!/usr/bin/env bash
# Writes the x264 sample streams the bitstream tests read, into the directory given:
#   a.h264   High, no B frames, one reference, no weighted prediction
#   b.h264   the default preset: B slices, MMCO, list modification, weights
#   c.h264   JVT scaling matrices
#   d.h264   as a.h264, four slices per picture
#   e.h264   1080p, no B frames, three references, weighted prediction over a fade
#   f.h264   B frames and a short keyframe interval
#   g.h264   as a.h264 with custom scaling matrices (x264 leaves out lists that repeat one)
#   interlaced.h264, yuv444.h264, yuv420p10.h264: streams the parser refuses
set -euo pipefail
out=$1
mkdir -p "$out"
src=(-f lavfi -i testsrc2=size=320x184:rate=30)
x264() {
  local name=$1 frames=$2
  shift 2
  ffmpeg -hide_banner -loglevel error -nostdin -y "${src[@]}" -frames:v "$frames" \
    -c:v libx264 -threads 1 "$@" "$out/$name.h264"
}
plain=(-profile:v high -bf 0 -refs 1 -x264-params weightp=0)
x264 a 30 "${plain[@]}"
x264 b 40
x264 c 10 -x264-params cqm=jvt
x264 d 10 -profile:v high -bf 0 -refs 1 -x264-params weightp=0:slices=4
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30 \
  -vf fade=t=in:st=0:n=12 -frames:v 24 -c:v libx264 -threads 1 -profile:v high -bf 0 -refs 3 \
  -x264-params weightp=2 "$out/e.h264"
x264 f 20 -bf 2 -g 8
list4() { local i out=; for i in $(seq 0 15); do out+="${out:+,}$(($1 + i))"; done; echo "$out"; }
list8() { local i out=; for i in $(seq 0 63); do out+="${out:+,}$(($1 + i / 2))"; done; echo "$out"; }
x264 g 10 "${plain[@]/weightp=0/weightp=0:cqm4i=$(list4 6):cqm4p=$(list4 9):cqm8i=$(list8 7):cqm8p=$(list8 10)}"
x264 interlaced 2 -x264-params interlaced=1
x264 yuv444 2 -pix_fmt yuv444p
x264 yuv420p10 2 -pix_fmt yuv420p10le
