/*
 * Builds the end-of-run dialog from a list of batch files. ShowFiles stores the plain-text
 * summary, sets the counts line, renders one HTML table row per file and takes the output folder
 * from the first file that has an output. "Open folder" ends the dialog with mrOpenFolder and
 * Close rejects it, so the caller reads which one closed it from the dialog's result.
 */
#include "app/QueueSummary.h"

#include "platform/OSServices.h"

#include <QBrush>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

TfrmQueueSummary::TfrmQueueSummary(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName("frmQueueSummary");
    setWindowTitle("Velloran");
    resize(640, 340);

    lblCounts = new QLabel;
    lblCounts->setObjectName("lblCounts");
    lblCounts->setTextFormat(Qt::PlainText);
    QFont bold = lblCounts->font();
    bold.setBold(true);
    lblCounts->setFont(bold);

    // Reasons are read whole: long ones wrap onto more lines.
    txtResults = new QTextBrowser;
    txtResults->setObjectName("txtResults");
    // Links in the rendered text are not followed on click.
    txtResults->setOpenLinks(false);
    txtResults->setFocusPolicy(Qt::NoFocus);

    lblFolder = new QLabel;
    lblFolder->setObjectName("lblFolder");
    lblFolder->setTextFormat(Qt::PlainText);
    lblFolder->setWordWrap(true);

    btnOpenFolder = new QPushButton("Open folder");
    btnOpenFolder->setObjectName("btnOpenFolder");
    btnClose = new QPushButton("Close");
    btnClose->setObjectName("btnClose");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOpenFolder);
    buttons->addWidget(btnClose);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblCounts);
    layout->addWidget(txtResults, 1);
    layout->addWidget(lblFolder);
    layout->addLayout(buttons);

    connect(btnOpenFolder, &QPushButton::clicked, this, [this] { done(mrOpenFolder); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmQueueSummary::ShowFiles(const std::vector<TBatchFile>& files) {
    // This text comes from BatchSummaryText, separate from the HTML built below; Text returns it.
    FText = BatchSummaryText(files);
    lblCounts->setText(Q(BatchCountsText(files)));
    std::string folder;
    QString html = "<table width='100%' cellspacing='0' cellpadding='3'>"
                   "<tr><th align='left'>File</th><th align='left'>Result</th>"
                   "<th align='left'>Details</th></tr>";
    for (const TBatchFile& f : files) {
        // Outputs by their names (the folder is named below); a reason without the input's
        // name the row shows already.
        const std::string output = ExtractFileName(f.Output);
        std::string reason = f.Reason;
        // A reason that starts with the input path and ": " loses that prefix: for input
        // "/v/a.mp4", "/v/a.mp4: no video stream" becomes "no video stream".
        if (reason.rfind(f.Input + ": ", 0) == 0) reason.erase(0, f.Input.size() + 2);
        std::string details;
        switch (f.Status) {
        case TBatchStatus::Done:
            details = output.empty() ? std::string() : "\u2192 " + output;
            break;
        case TBatchStatus::Incomplete:
            details = reason;
            if (!output.empty()) details += " What could be converted is in " + output + ".";
            break;
        case TBatchStatus::Failed:
            details = reason;
            break;
        case TBatchStatus::Stopped:
            details = output.empty() ? "Stopped before anything was written."
                                     : "The part converted so far is in " + output + ".";
            break;
        // Any other status gets an empty details cell.
        default:
            break;
        }
        // The folder named below is that of the first file with an output; the folders of later
        // files are not compared.
        if (folder.empty() && !f.Output.empty()) folder = ExtractFilePath(f.Output);
        // Every text taken from the files is escaped before it goes into the HTML, so names and
        // reasons containing < or & show as written.
        QString cell = Q(details).toHtmlEscaped();
        // The media libraries' own lines under the failure they explain.
        for (const std::string& line : f.LibraryLines)
            cell += "<br><span style='color:#5a5a5a'>" + Q(line).toHtmlEscaped() + "</span>";
        const QString result = Q(BatchStatusText(f.Status)).toHtmlEscaped();
        html +=
            "<tr><td valign='top'>" + Q(ExtractFileName(f.Input)).toHtmlEscaped() +
            "</td><td valign='top'>" +
            (f.Status == TBatchStatus::Failed ? "<span style='color:#be1e1e'>" + result + "</span>"
                                              : result) +
            "</td><td valign='top'>" + cell + "</td></tr>";
    }
    html += "</table>";
    txtResults->setHtml(html);
    const bool written = !folder.empty();
    // A trailing slash is dropped, except when the folder is a single character such as "/", which
    // would otherwise become empty.
    if (written && folder.size() > 1 && folder.back() == '/') folder.pop_back();
    lblFolder->setText(written ? Q("The converted files are in " + folder) : QString());
    lblFolder->setVisible(written);
    btnOpenFolder->setEnabled(written);
    (written ? btnOpenFolder : btnClose)->setDefault(true);
}
