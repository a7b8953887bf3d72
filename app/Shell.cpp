#include "app/Shell.h"

#include <QDesktopServices>
#include <QUrl>

// Makes the desktop opener: a target containing "://" is parsed as an address and any other as a
// local path; an empty or invalid target gives false.
TShellOpenFunc DesktopShellOpen() {
    return [](const std::string& target) {
        if (target.empty()) return false;
        const QString text = QString::fromStdString(target);
        const QUrl url =
            target.find("://") != std::string::npos ? QUrl(text) : QUrl::fromLocalFile(text);
        return url.isValid() && QDesktopServices::openUrl(url);
    };
}
