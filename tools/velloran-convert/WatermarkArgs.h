// The watermarks of velloran-convert's command line, as the conversion job's records:
//   --text X,Y,"TEXT",FONT,SIZE,RRGGBB[,ALPHA[,BACKRGB]][@START-END]
//   --image X,Y,FILE[,ALPHA][@START-END]
// TEXT is in double quotes when it holds commas (\" and \\ inside stand for " and \); FONT is
// a family name, optionally followed by ":bold", ":italic", ":underline", ":strikeout"; SIZE
// is in points; ALPHA is 0..255 (255 when left out); BACKRGB gives the text an opaque
// background of that colour. Without @START-END a watermark shows over the whole video; with
// it, from second START to second END, both included.
#pragma once

#include "app/Compositing.h"

#include <memory>
#include <string>

// A text watermark's record without its size (TextWidth, TextHeight: the text's extent, known
// once fonts can be asked); null with `error` on a malformed spec.
std::unique_ptr<TWmRec> ParseTextMark(const std::string& spec, std::string& error);
// An image watermark's record; null with `error` on a malformed spec.
std::unique_ptr<TWmRec> ParseImageMark(const std::string& spec, std::string& error);
