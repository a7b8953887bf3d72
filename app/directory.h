// The output folder dialog: a folder tree, "Ok" and "Cancel". Created on first use by the main
// window (its parent, which owns it) and kept. Main thread only.
#pragma once

#include "app/MessageBox.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <string>

class QFileSystemModel;
class QLabel;
class QPushButton;
class QTreeView;

class TfmDirectory : public QDialog {
    Q_OBJECT
public:
    explicit TfmDirectory(QWidget* parent = nullptr);
    ~TfmDirectory() override;

    QLabel* lblPrompt;
    QTreeView* stview_selectdir;  // folders only, from the file system's root
    QPushButton* btnNewFolder;
    QPushButton* btnOk;
    QPushButton* btnCancel;

    // The folder selected when the dialog opens (the output folder): the file system's root
    // when it is empty or no folder.
    std::string StartFolder;

    // The folder chosen by "Ok"; empty after "Cancel", a refused choice or a dialog closed by
    // its title bar.
    std::string SelectedFolder;

    // Message boxes go through here; tests replace it to answer without a modal loop.
    TMessageBoxFunc MessageBox;
    // Drive type of a folder (TDriveType numbers); tests replace it to stand for a CD-ROM.
    std::function<int(const std::string& path)> DriveType;

    void FormShow();
    // Enables "Ok" for the selected folder.
    void stview_selectdirClick();
    void btnOkClick();
    void btnCancelClick();
    // Makes a folder "New folder" (or "New folder (2)", ...) in the selected one, selects it
    // and opens its name for editing; says why when it cannot.
    void btnNewFolderClick();

    // Path of the folder selected in the tree; "" when none is.
    std::string SelectedPath() const;
    // Selects `path` in the tree, opening its parents, and shows it.
    void SelectPath(const std::string& path);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QFileSystemModel* FModel;
    // The folder FormShow selected, selected again while the dialog settles.
    QString FShowPath;
};

// The dialog of the running program's main window; nullptr before its first use.
extern TfmDirectory* fmDirectory;
