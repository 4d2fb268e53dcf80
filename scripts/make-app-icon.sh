#!/usr/bin/env bash
# Draws the application icon (a touch panel with four buttons and a slider)
# into assets/icons/app_icon_standard.png. Run by hand after a change; the PNG
# is kept in the repository. Needs ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."

out=assets/icons/app_icon_standard.png
size=256
convert -size ${size}x${size} gradient:'#24406e'-'#0c1628' \
  \( -size ${size}x${size} xc:none -fill white -draw "roundrectangle 8,8 247,247 52,52" \) \
  -alpha on -compose DstIn -composite -compose Over \
  -fill '#132341' -stroke '#5fd3f3' -strokewidth 5 -draw "roundrectangle 40,44 215,211 22,22" \
  -stroke none \
  -fill '#3b5584' -draw "roundrectangle 62,66 122,118 12,12" \
  -fill '#2fd1a6' -draw "roundrectangle 134,66 194,118 12,12" \
  -fill '#3b5584' -draw "roundrectangle 62,130 122,182 12,12" \
  -fill '#3b5584' -draw "roundrectangle 134,130 194,182 12,12" \
  -fill '#5fd3f3' -draw "roundrectangle 62,194 194,200 3,3" \
  -fill '#ffffff' -draw "circle 150,197 150,188" \
  -strip -define png:compression-level=9 "$out"
echo "$out"
