// The main window's conversion: "Convert" freezes the watermark list into the job and hands
// one task to the encoder; the encoder's video hook draws the job's watermarks.
#include "app/winmain.h"

void TfrmMain::btnStartClick() {}
