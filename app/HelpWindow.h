// The user guide's window: the guide (Markdown, docs/user-guide.md, installed with the program)
// shown as formatted text. A window of its own beside the main window, made on first use and
// kept. Main thread only.
#pragma once

#include <QDialog>

#include <string>

class QTextBrowser;

class TfrmHelp : public QDialog {
    Q_OBJECT
public:
    explicit TfrmHelp(QWidget* parent = nullptr);

    QTextBrowser* txtGuide;

    // Reads the guide from `file`; false with the reason in `error` (the guide shown before
    // stays).
    bool LoadGuide(const std::string& file, std::string& error);
    // Scrolls to the heading whose name (SectionName) is `name`; false when there is none.
    bool GoToSection(const std::string& name);
};

// The name a link gives a heading ("#output-format-frame-size-and-folder" for "Output format,
// frame size and folder").
std::string SectionName(const QString& heading);
