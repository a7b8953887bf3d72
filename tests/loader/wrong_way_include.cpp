// A file of a library that depends on core alone, including an engine header: must not compile
// (the include roots of a library hold only the headers of what it depends on).
#include "src/engine/FFmpeg.h"
