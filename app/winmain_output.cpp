// The main window's output folder and side windows: choosing and opening the output folder,
// the about box, the user guide, the web site and the share buttons.
#include "app/winmain.h"

#include "app/HelpWindow.h"
#include "app/WinAbout.h"
#include "app/directory.h"
#include "platform/IniFile.h"
#include "platform/OSServices.h"
#include "platform/SysUtils.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QUrl>

namespace {

// Pages of the maker's other products (menus "Related software" and "Freeware Download"), on
// the product page's site.
const char* const kVideoConverterPage = "velloran-video-converter.htm";
const char* const kFreeVideoToolsPage = "velloran-free-video-tools.htm";

// Share pages: fixed texts, already encoded for a query.
const char* const kShareTitle = "Velloran%20Free%20-%20burn%20watermarks%20into%20your%20videos";
const char* const kTweetText =
    "Velloran%20Free%20burns%20text%20and%20image%20watermarks%20into%20videos%3A%20";

}  // namespace

std::string ShareAddress(const std::string& button, const std::string& page_url) {
    const std::string title = std::string("&title=") + kShareTitle;
    if (button == "imgbtnfc") return "http://www.facebook.com/share.php?u=" + page_url;
    if (button == "imgbtngoogle") return "https://plus.google.com/share?url=" + page_url;
    if (button == "imgbtntw")
        return std::string("https://twitter.com/intent/tweet?source=webclient&text=") + kTweetText +
               QUrl::toPercentEncoding(QString::fromStdString(page_url)).toStdString();
    if (button == "imgbtndelicious") return "http://del.icio.us/post?url=" + page_url + title;
    if (button == "imgbtndigg") return "http://digg.com/submit?phase=2&url=" + page_url + title;
    if (button == "imgbtnstumbleupon")
        return "http://www.stumbleupon.com/submit?url=" + page_url + title;
    if (button == "imgbtnreddit") return "http://www.reddit.com/submit?url=" + page_url + title;
    return {};
}

// This controls only visibility in ShowWebEntries; ShareAddress still builds addresses for all
// seven names.
bool ShareServiceOpen(const std::string& button) {
    // Google+, Delicious, StumbleUpon and Digg's submit page have closed: their buttons would
    // lead nowhere.
    return button == "imgbtnfc" || button == "imgbtntw" || button == "imgbtnreddit";
}

// The share buttons need both a site and an open service, so the Google, Delicious, Digg and
// StumbleUpon buttons stay hidden whatever the site. Each button's objectName must match the key
// strings in ShareServiceOpen, or the button stays hidden.
void TfrmMain::ShowWebEntries() {
    // Without a product address (a build setting) there is no page to lead to: the entries
    // that would open one are not shown.
    const bool site = !SiteAddress(FGlobal->ProductPageUrl()).empty();
    WebSite1->setVisible(site);
    VideoConverter1->setVisible(site);
    FreeVideoTools1->setVisible(site);
    for (QMenu* menu : {mnuRelatedSoftware, mnuFreewareDownload})
        menu->menuAction()->setVisible(site);
    lblShare->setVisible(site);
    for (QToolButton* b : {imgbtnfc, imgbtngoogle, imgbtntw, imgbtndelicious, imgbtndigg,
                           imgbtnstumbleupon, imgbtnreddit})
        b->setVisible(site && ShareServiceOpen(b->objectName().toStdString()));
}

// The folder dialog is created once and reused, and each time it starts at the folder in the edit
// box. An empty selection (treated as a cancel) or an unchanged folder leaves the setting alone.
void TfrmMain::btn_outputClick() {
    if (!fmDirectory) fmDirectory = new TfmDirectory(this);
    fmDirectory->StartFolder = edDirectory->text().toStdString();
    fmDirectory->exec();
    std::string folder = fmDirectory->SelectedFolder;
    if (folder.empty() || folder == edDirectory->text().toStdString()) return;
    // Any path shorter than four characters is refused, so a three-character path gets this
    // warning and nothing is saved.
    if (folder.size() < 4) {
        MessageBox("The path " + folder + " is not a valid directory.", "Warning", TMsgButtons::Ok,
                   TMsgIcon::Warning);
        return;
    }
    // When the folder is not writable, the warning is shown and UserOutputFolder() is saved and
    // displayed instead of the chosen folder.
    if (!FGlobal->IsFolderWritable(folder)) {
        MessageBox("You login as " + Trim(FGlobal->GetUserLoginName()) +
                       " .You don't have permission to write to directory:" + folder,
                   "Warning", TMsgButtons::Ok, TMsgIcon::Warning);
        // Not made here: start-up or the next conversion makes it.
        folder = UserOutputFolder();
    }
    // The setting is written before the edit box is updated, so btnOpenClick, which reads the
    // setting, opens the same folder the box shows.
    WriteSetting(kKeyOutputDir, folder);
    edDirectory->setText(QString::fromStdString(folder));
}

// The folder opened is the saved setting, or DefaultOutputFolder() when there is none. The edit
// box text only decides whether anything opens, which needs more than two characters.
void TfrmMain::btnOpenClick() {
    const std::string dir = TIniFile(FGlobal->IniFileName())
                                .ReadString(kSettingsSection, kKeyOutputDir, DefaultOutputFolder());
    if (edDirectory->text().size() > 2) OpenFolder(dir);
}

// The about box is built on first use and shown modally each time.
void TfrmMain::About1Click() {
    if (!frmAbout1) frmAbout1 = new TfrmAbout1(this);
    frmAbout1->exec();
}

void TfrmMain::Help1Click() {
    ShowUserGuide();
}

void TfrmMain::btnHelpClick() {
    ShowUserGuide();
}

// The help window is built once, but the guide is reloaded on every call. If loading fails, only
// the message appears and the window is not shown. Both help entries come here.
void TfrmMain::ShowUserGuide() {
    if (!FHelp) FHelp = new TfrmHelp(this);
    std::string error;
    if (!FHelp->LoadGuide(UserGuideFile, error)) {
        MessageBox("The user guide cannot be shown: " + error, "Velloran", TMsgButtons::Ok,
                   TMsgIcon::Warning);
        return;
    }
    // Raising and activating brings an already open guide window to the front instead of leaving
    // it behind the main window.
    FHelp->show();
    FHelp->raise();
    FHelp->activateWindow();
}

void TfrmMain::WebSite1Click() {
    // ShellOpen is checked because it can be unset; when it is, web clicks do nothing.
    if (!FGlobal->ProductPageUrl().empty() && ShellOpen) ShellOpen(FGlobal->ProductPageUrl());
}

void TfrmMain::VideoConverter1Click() {
    // The page name is joined straight onto the site address, with no separator added here.
    const std::string site = SiteAddress(FGlobal->ProductPageUrl());
    if (!site.empty() && ShellOpen) ShellOpen(site + kVideoConverterPage);
}

void TfrmMain::FreeVideoTools1Click() {
    const std::string site = SiteAddress(FGlobal->ProductPageUrl());
    if (!site.empty() && ShellOpen) ShellOpen(site + kFreeVideoToolsPage);
}

// This is gated on a non-empty product address, as in ShowWebEntries; the button's name selects
// the service in ShareAddress.
void TfrmMain::OpenShareAddress(const char* button) {
    if (!FGlobal->ProductPageUrl().empty() && ShellOpen)
        ShellOpen(ShareAddress(button, FGlobal->ProductPageUrl()));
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
