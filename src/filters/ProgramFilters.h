// The program's own video filters, usable by name in every filter chain the program builds
// (see FilterChain.h for how chains run them):
//
//   "nativeeq=B:C:HB:HC"   brightness B and contrast C (-100..100, 0 = unchanged) on the luma
//                          plane; HB, HC: handles of TFilterValue slots that replace B and C
//   "nativehue=H:S:HH:HS"  hue H and saturation S (-100..100) on both chroma planes
//   "rotate=A"             rotation by A whole degrees (default 45) into a picture large enough
//                          for the whole turned picture, uncovered corners black
//
// Argument parts are separated by ":", trimmed, and may be left off from the right. A part
// that is not a decimal integer, or a handle that is not live, fails the set-up with
// "failed to parsing parameters: ..." (also in the library log at error level); a value
// outside -100..100 is clamped with an "Invalid ... value %d, force to %d" line. All three
// take planar YUV with 8-bit samples (a chain converts to it where needed).
//
// Registering goes through register_filter_once: a name already registered is kept. The host
// registers "nativeeq" and "nativehue" after loading the media libraries; "rotate" is
// registered when the loader loads avfilter.
#pragma once

#include "src/filters/FilterRegistry.h"

TFilterDef NativeEqFilterDef();
TFilterDef NativeHueFilterDef();
// RotateFilterDef() is in FilterRegistry.h.

void RegisterNativeEq();
void RegisterNativeHue();
