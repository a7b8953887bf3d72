// The watermarks of velloran-convert's command line, as watermark records:
//   --text X,Y,"TEXT",FONT,SIZE,RRGGBB[,ALPHA[,BACKRGB]][@START-END]
//   --image X,Y,FILE[,ALPHA][@START-END]
// TEXT and FILE are in double quotes when they hold commas (\" and \\ inside stand for " and
// \; a FILE ending in "@..." needs them too); FONT is a family name, optionally followed by
// ":bold", ":italic", ":underline", ":strikeout"; SIZE is in points; ALPHA is 0..255 (255 when
// left out); BACKRGB gives the text an opaque background of that colour. X and Y place the
// top-left corner in source pixels. Without @START-END a watermark shows over the whole video;
// with it, from START to END seconds: tenths are allowed, and a whole END includes that second
// (@5-10 shows from 5.0 up to 11.0, @5-10.5 up to 10.5).
#pragma once

#include "compose/Watermark.h"

#include <optional>
#include <string>

// A text watermark; none with `error` on a malformed spec.
std::optional<TWatermark> ParseTextMark(const std::string& spec, std::string& error);
// An image watermark; none with `error` on a malformed spec.
std::optional<TWatermark> ParseImageMark(const std::string& spec, std::string& error);
