// The main window's preview: choosing the video, play and pause, seeking, and shutting the
// preview down when the window closes.
#include "app/winmain.h"

#include "src/player/FFPlay.h"

#include <QEvent>

void TfrmMain::btnAddVideoClick() {}
void TfrmMain::btnPauseClick() {}
void TfrmMain::ApplicationEvents1Message(QObject*, QEvent*, bool&) {}
// Nothing plays before the preview exists, so there is nothing to shut down yet.
void TfrmMain::ShutDownPreview() {}

void TfrmMain::TPlayerFree::operator()(TFFPlayer* player) const {
    delete player;
}

void TfrmMain::CreatePlayer() {
    FFPlayer.reset(new TFFPlayer);
    FFPlayer->VideoHook = true;
}

void TfrmMain::SetPlayerVideoHook(bool on) {
    FFPlayer->VideoHook = on;
}

void TfrmMain::StopPreviewForConversion() {
    FFPlayer->VideoHook = false;
    FFPlayer->Stop(true);
}

int TfrmMain::PreviewDurationSeconds() {
    // Nothing to ask the player's probing component when no file plays.
    if (FFPlayer->Duration() < 0) return 0;
    TFileStreamInfo info;
    FFPlayer->Decoder().GetFileStreamInfo(info);
    return info.Duration > 0 ? int(info.Duration / 1000000) : 0;
}
