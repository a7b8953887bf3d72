// The main window's output folder and side windows: choosing and opening the output folder,
// the help menu and the share buttons.
#include "app/winmain.h"

void TfrmMain::btn_outputClick() {}
void TfrmMain::btnOpenClick() {}
void TfrmMain::About1Click() {}
void TfrmMain::Help1Click() {}
void TfrmMain::WebSite1Click() {}
void TfrmMain::imgbtnfcClick() {}
void TfrmMain::imgbtngoogleClick() {}
void TfrmMain::imgbtntwClick() {}
void TfrmMain::imgbtndeliciousClick() {}
void TfrmMain::imgbtndiggClick() {}
void TfrmMain::imgbtnstumbleuponClick() {}
void TfrmMain::imgbtnredditClick() {}
