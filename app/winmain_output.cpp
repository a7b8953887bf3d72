// The main window's output folder and side windows: choosing and opening the output folder,
// the about box, the help menu, the web site and the share buttons.
#include "app/winmain.h"

#include "app/WinAbout.h"
#include "app/directory.h"
#include "platform/IniFile.h"
#include "platform/OSServices.h"
#include "platform/SysUtils.h"

#include <QLineEdit>

namespace {

const char* const kHelpPageUrl = "http://www.velloran.example/velloran-free-version-help.htm";
// Pages of the maker's other products (menus "Related software" and " Freeware Downlaod").
const char* const kVideoConverterUrl = "http://www.velloran.example/velloran-video-converter.htm";
const char* const kFreeVideoToolsUrl = "http://www.velloran.example/velloran-free-video-tools.htm";

// Share pages: fixed texts, already encoded for a query.
const char* const kShareTitle = "Velloran%20Free%20-%20burn%20watermarks%20into%20your%20videos";
const char* const kTweetText =
    "Velloran%20Free%20burns%20text%20and%20image%20watermarks%20into%20videos%3A%20"
    "http%3A%2F%2Fwww.velloran.example%2Fvelloran-free-version.htm%3Fwm";

}  // namespace

std::string ShareAddress(const std::string& button, const std::string& page_url) {
    const std::string title = std::string("&title=") + kShareTitle;
    if (button == "imgbtnfc") return "http://www.facebook.example/share.php?u=" + page_url;
    if (button == "imgbtngoogle") return "https://plus.google.example/share?url=" + page_url;
    if (button == "imgbtntw")
        return std::string("https://twitter.example/intent/tweet?source=webclient&text=") +
               kTweetText;
    if (button == "imgbtndelicious") return "http://delicious.example/post?url=" + page_url + title;
    if (button == "imgbtndigg") return "http://digg.example/submit?phase=2&url=" + page_url + title;
    if (button == "imgbtnstumbleupon")
        return "http://www.stumbleupon.example/submit?url=" + page_url + title;
    if (button == "imgbtnreddit") return "http://www.reddit.example/submit?url=" + page_url + title;
    return {};
}

void TfrmMain::btn_outputClick() {
    if (!fmDirectory) fmDirectory = new TfmDirectory(this);
    fmDirectory->exec();
    std::string folder = fmDirectory->SelectedFolder;
    if (folder.empty() || folder == edDirectory->text().toStdString()) return;
    if (folder.size() < 4) {
        MessageBox("The path " + folder + " is not a valid directory.", "Warning", TMsgButtons::Ok,
                   TMsgIcon::Warning);
        return;
    }
    if (!FGlobal->IsFolderWritable(folder)) {
        MessageBox("You login as " + Trim(FGlobal->GetUserLoginName()) +
                       " .You don't have permission to write to directory:" + folder,
                   "Warning", TMsgButtons::Ok, TMsgIcon::Warning);
        // Not made here: start-up or the next conversion makes it.
        folder = UserOutputFolder();
    }
    WriteSetting(kKeyOutputDir, folder);
    edDirectory->setText(QString::fromStdString(folder));
}

void TfrmMain::btnOpenClick() {
    const std::string dir = TIniFile(FGlobal->IniFileName())
                                .ReadString(kSettingsSection, kKeyOutputDir, DefaultOutputFolder());
    if (edDirectory->text().size() > 2 && ShellOpen) ShellOpen(dir);
}

void TfrmMain::About1Click() {
    if (!frmAbout1) frmAbout1 = new TfrmAbout1(this);
    frmAbout1->exec();
}

void TfrmMain::Help1Click() {
    if (ShellOpen) ShellOpen(kHelpPageUrl);
}

void TfrmMain::WebSite1Click() {
    if (ShellOpen) ShellOpen(FGlobal->ProductPageUrl());
}

void TfrmMain::VideoConverter1Click() {
    if (ShellOpen) ShellOpen(kVideoConverterUrl);
}

void TfrmMain::FreeVideoTools1Click() {
    if (ShellOpen) ShellOpen(kFreeVideoToolsUrl);
}

void TfrmMain::OpenShareAddress(const char* button) {
    if (ShellOpen) ShellOpen(ShareAddress(button, FGlobal->ProductPageUrl()));
}

void TfrmMain::imgbtnfcClick() {
    OpenShareAddress("imgbtnfc");
}
void TfrmMain::imgbtngoogleClick() {
    OpenShareAddress("imgbtngoogle");
}
void TfrmMain::imgbtntwClick() {
    OpenShareAddress("imgbtntw");
}
void TfrmMain::imgbtndeliciousClick() {
    OpenShareAddress("imgbtndelicious");
}
void TfrmMain::imgbtndiggClick() {
    OpenShareAddress("imgbtndigg");
}
void TfrmMain::imgbtnstumbleuponClick() {
    OpenShareAddress("imgbtnstumbleupon");
}
void TfrmMain::imgbtnredditClick() {
    OpenShareAddress("imgbtnreddit");
}
