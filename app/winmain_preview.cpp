// The main window's preview: choosing the video, play and pause, seeking, and shutting the
// preview down when the window closes.
#include "app/winmain.h"

#include <QEvent>

void TfrmMain::btnAddVideoClick() {}
void TfrmMain::btnPauseClick() {}
void TfrmMain::ApplicationEvents1Message(QObject*, QEvent*, bool&) {}
// Nothing plays before the preview exists, so there is nothing to shut down yet.
void TfrmMain::ShutDownPreview() {}

// The preview player is not part of the window yet: with nothing playing there is no video
// hook to switch.
void TfrmMain::SetPlayerVideoHook(bool) {}

// Nothing plays before the preview exists, so there is nothing to stop.
void TfrmMain::StopPreviewForConversion() {}

// Until the preview reports the open file's duration, the duration the window knows.
int TfrmMain::PreviewDurationSeconds() {
    return int(FVideoDuration / 1000000);
}
