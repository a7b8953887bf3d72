// The about box: title and version, a notice, the rights line and a link to the product
// page's site. Created at program start. Main thread only.
#pragma once

#include "app/Shell.h"

#include <QDialog>

#include <string>

class QLabel;
class QPushButton;

class TfrmAbout1 : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout1(QWidget* parent = nullptr);
    ~TfrmAbout1() override;

    QLabel* lbl4;  // title line
    QLabel* lbl1;  // notice line
    QLabel* lbl2;  // rights line
    QLabel* lbl3;  // link to the product page's site; hidden without a product address
    QPushButton* btn1;

    // Web pages open through here; tests replace it to see what would open.
    TShellOpenFunc ShellOpen;

    void FormShow();
    void btn1Click();
    void lbl3Click();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The host of a web address as the about box shows it: what follows the scheme and "//" (the
// first 7 characters of "http://"), up to the next "/" found before the last character.
std::string AddressHost(const std::string& url);

extern TfrmAbout1* frmAbout1;
