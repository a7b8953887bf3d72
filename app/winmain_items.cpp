// The main window's watermark items: the list, its buttons and the controls that edit the
// selected item (position, opacity, time period, background and font).
#include "app/winmain.h"

void TfrmMain::btnAddTextClick() {}
void TfrmMain::btnAddImageClick() {}
void TfrmMain::btnDeleteClick() {}
void TfrmMain::btnUpClick() {}
void TfrmMain::btnDownClick() {}
void TfrmMain::lsboxClick() {}
void TfrmMain::lsboxDblClick() {}
void TfrmMain::edt1Change() {}
void TfrmMain::edt1Exit() {}
void TfrmMain::trcTextHorizChange() {}
void TfrmMain::trcTextVertChange() {}
void TfrmMain::trcTextTranChange() {}
void TfrmMain::LayerOpacityChange() {}
void TfrmMain::trcRangeChange() {}
void TfrmMain::btnStartUpClick() {}
void TfrmMain::btnStartDownClick() {}
void TfrmMain::btnEndUpClick() {}
void TfrmMain::btnEndDownClick() {}
void TfrmMain::rb1Click() {}
void TfrmMain::rb2Click() {}
void TfrmMain::suiColorBoxbackgroundChange() {}
void TfrmMain::suiColorBoxcmbChange() {}
void TfrmMain::suiFontCmbChange() {}
void TfrmMain::suiFontSizeCmbChange() {}
void TfrmMain::suiChkBoldClick() {}
void TfrmMain::suiChkItalicClick() {}
void TfrmMain::suiChkUnderlineClick() {}
void TfrmMain::suiChkStrikeOutClick() {}
