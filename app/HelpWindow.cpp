/*
 * Builds the guide window around a QTextBrowser that renders the Markdown guide, and handles its
 * links itself. A link to a heading scrolls through GoToSection, which compares SectionName of
 * each heading with the link's fragment; every other link goes to the desktop's handler.
 */
#include "app/HelpWindow.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

TfrmHelp::TfrmHelp(QWidget* parent) : QDialog(parent, Qt::Window) {
    setObjectName("frmHelp");
    setWindowTitle("Velloran user guide");
    resize(660, 600);
    txtGuide = new QTextBrowser;
    txtGuide->setObjectName("txtGuide");
    txtGuide->document()->setDocumentMargin(12);
    // Links inside the guide ("#convert") go to their heading; others open in the browser.
    txtGuide->setOpenLinks(false);
    connect(txtGuide, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        // Only the fragment of a local link is used, so even a file link with a fragment scrolls
        // within the guide already shown.
        if (url.hasFragment() && (url.scheme().isEmpty() || url.isLocalFile()))
            GoToSection(url.fragment().toStdString());
        else
            QDesktopServices::openUrl(url);
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(txtGuide);
}

bool TfrmHelp::LoadGuide(const std::string& file, std::string& error) {
    const QString path = QString::fromStdString(file);
    QFile in(path);
    // An empty name is checked first, so the user learns that no guide was installed instead of
    // seeing an open error for an empty path.
    if (file.empty() || !in.open(QIODevice::ReadOnly)) {
        error = file.empty() ? std::string("no user guide was installed with the program")
                             : file + ": " + in.errorString().toStdString();
        return false;
    }
    const QByteArray text = in.readAll();
    // A read that fails after a successful open is reported the same way; the guide shown before
    // stays because nothing has been replaced yet.
    if (in.error() != QFileDevice::NoError) {
        error = file + ": " + in.errorString().toStdString();
        return false;
    }
    // Pictures and links given relative to the guide are found beside it.
    txtGuide->document()->setBaseUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath() + "/"));
    txtGuide->setMarkdown(QString::fromUtf8(text));
    return true;
}

std::string SectionName(const QString& heading) {
    // As Markdown renderers name a heading: lower case, blanks as "-", other punctuation gone.
    std::string name;
    // Example: "Step 2: Convert!" becomes "step-2-convert": blanks turn into "-", ":" and "!" are
    // dropped. Two blanks in a row give two dashes.
    for (const QChar c : heading.trimmed().toLower()) {
        if (c.isLetterOrNumber() || c == '-' || c == '_')
            name += QString(c).toStdString();
        else if (c.isSpace())
            name += '-';
    }
    return name;
}

bool TfrmHelp::GoToSection(const std::string& name) {
    for (QTextBlock block = txtGuide->document()->begin(); block.isValid(); block = block.next()) {
        // Paragraphs have heading level 0 and are skipped; the first heading whose name matches
        // wins.
        if (block.blockFormat().headingLevel() == 0 || SectionName(block.text()) != name) continue;
        // The heading at the top of the view.
        QScrollBar* bar = txtGuide->verticalScrollBar();
        const qreal y = txtGuide->document()->documentLayout()->blockBoundingRect(block).top();
        // A heading near the end cannot reach the top of the view, so the position is capped at
        // the scroll bar's maximum; int() drops the fraction of the pixel.
        bar->setValue(std::min(bar->maximum(), int(y)));
        return true;
    }
    return false;
}
