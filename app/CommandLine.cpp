/*
 * Turns the program's arguments into absolute file paths, skipping options and the values of those
 * listed in kValueOptions, and hands them to the main window's queue.
 */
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
            // The option's value is skipped with it, so in "--at 10" the 10 is not taken for a
            // file.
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
    // As Add Video takes them: into the queue, the first that can be shown shown.
    if (!files.empty()) window.AddVideos(files);
}
