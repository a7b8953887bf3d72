#include "app/CommandLine.h"

#include "app/winmain.h"

#include <QFileInfo>
#include <QUrl>

std::vector<std::string> CommandLineFiles(const QStringList& arguments) {
    std::vector<std::string> files;
    bool options = true;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (options && a == "--") {
            options = false;
            continue;
        }
        if (options && a.startsWith("--")) {
            if (kValueOptions.contains(a)) ++i;
            continue;
        }
        if (a.isEmpty()) continue;
        const QString path = a.startsWith("file:") ? QUrl(a).toLocalFile() : a;
        if (path.isEmpty()) continue;
        files.push_back(QFileInfo(path).absoluteFilePath().toStdString());
    }
    return files;
}

void OpenCommandLineFiles(TfrmMain& window, const std::vector<std::string>& files) {
    if (files.empty()) return;
    window.OpenVideo(files.front());
    if (files.size() < 2) return;
    std::string rest;
    for (size_t i = 1; i < files.size(); ++i)
        rest += "\n" + files[i];
    window.MessageBox("Velloran edits one video at a time. These were not opened:" + rest,
                      "Velloran", TMsgButtons::Ok, TMsgIcon::Information);
}
