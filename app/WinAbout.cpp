/*
 * Builds the about dialog and fills its title and link from the global object each time the
 * program shows it. The link label has no click signal of its own, so an event filter turns a
 * left-button release on it into lbl3Click. lbl3Click opens the site through the replaceable
 * ShellOpen.
 */
#include "app/WinAbout.h"

#include "app/GlobalObject.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

TfrmAbout1* frmAbout1 = nullptr;

namespace {
constexpr int kWidth = 330;
constexpr int kHeight = 170;
// The dialog width less the layout's 15-pixel left and right margins: 330 - 30 = 300.
constexpr int kLabelWidth = 300;
}  // namespace

std::string AddressHost(const std::string& url) {
    // After the scheme and "//": the first 7 characters of an "http://" address.
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 7 : scheme + 3;
    // Returning here also guarantees that the size exceeds start, which is at least 3, so the size
    // is at least 4 and size - 2 below cannot wrap around.
    if (url.size() <= start) return {};
    // The "/" that ends the host is looked for from the 8th to the second-to-last character.
    const size_t last = url.size() - 2;
    size_t end = url.size();
    for (size_t i = start; i <= last; ++i)
        if (url[i] == '/') {
            end = i;
            break;
        }
    return url.substr(start, end - start);
}

TfrmAbout1::TfrmAbout1(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName("frmAbout1");
    setWindowTitle("About");
    ShellOpen = DesktopShellOpen();

    auto* icon = new QLabel;
    icon->setObjectName("imgIcon");
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
    lbl4 = new QLabel;
    lbl4->setObjectName("lbl4");
    QFont title = lbl4->font();
    title.setBold(true);
    lbl4->setFont(title);
    lbl1 = new QLabel("Burns text and image watermarks into video files.");
    lbl1->setObjectName("lbl1");
    lbl2 = new QLabel("Copyright (C) the Velloran developers.");
    lbl2->setObjectName("lbl2");
    lbl3 = new QLabel;
    lbl3->setObjectName("lbl3");
    lbl3->setCursor(Qt::PointingHandCursor);
    QFont link = lbl3->font();
    link.setBold(true);
    lbl3->setFont(link);
    {
        QPalette pal = lbl3->palette();
        // Showing the palette's link colour as the text colour makes the label look like a link.
        pal.setColor(QPalette::WindowText, pal.color(QPalette::Link));
        lbl3->setPalette(pal);
    }
    lbl3->installEventFilter(this);
    btn1 = new QPushButton("OK");
    btn1->setObjectName("btn1");
    btn1->setDefault(true);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    for (QLabel* l : {lbl4, lbl1, lbl2, lbl3}) {
        l->setFixedWidth(kLabelWidth);
        texts->addWidget(l);
    }
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(icon);
    bottom->addStretch();
    bottom->addWidget(btn1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 12, 15, 12);
    layout->addLayout(texts);
    layout->addStretch();
    layout->addLayout(bottom);

    connect(btn1, &QPushButton::clicked, this, &TfrmAbout1::btn1Click);
}

TfrmAbout1::~TfrmAbout1() {
    // This keeps the global from pointing at a destroyed dialog. Another instance assigned there
    // meanwhile is left alone.
    if (frmAbout1 == this) frmAbout1 = nullptr;
}

void TfrmAbout1::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, as on a restore, so FormShow runs only
    // when the program itself shows the dialog.
    if (!event->spontaneous()) FormShow();
}

bool TfrmAbout1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lbl3 && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        lbl3Click();
    // Passing the event on, rather than returning true, still lets the label handle the release as
    // usual.
    return QDialog::eventFilter(watched, event);
}

void TfrmAbout1::FormShow() {
    setFixedSize(kWidth, kHeight);
    for (QLabel* l : {lbl4, lbl1, lbl2, lbl3})
        l->setFixedWidth(kLabelWidth);
    // The global object is read at every show. Without one, the address and the title are empty.
    const TGlobalObject* global = GlobalObject();
    const std::string url = global ? global->ProductPageUrl() : std::string();
    lbl3->setText(QString::fromStdString(AddressHost(url)));
    // A build without a product address has no site to lead to.
    lbl3->setVisible(!SiteAddress(url).empty());
    lbl4->setText(global
                      ? QString::fromStdString(global->ProductTitle() + " " + global->VersionText())
                      : QString());
    setWindowTitle("About");
}

void TfrmAbout1::btn1Click() {
    accept();
}

void TfrmAbout1::lbl3Click() {
    const TGlobalObject* global = GlobalObject();
    const std::string site = global ? SiteAddress(global->ProductPageUrl()) : std::string();
    // Nothing opens when there is no site address or no ShellOpen is set.
    if (!site.empty() && ShellOpen) ShellOpen(site);
}
