#include "app/directory.h"

#include "app/Controls.h"
#include "platform/OSServices.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

TfmDirectory* fmDirectory = nullptr;

namespace {
constexpr const char* kApplicationTitle = "Velloran";
// The folder selected when the dialog opens: the root of the file system.
constexpr const char* kStartFolder = "/";
}  // namespace

TfmDirectory::TfmDirectory(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName("fmDirectory");
    setWindowTitle("Browse");
    setFixedSize(314, 317);
    MessageBox = ModalMessageBox(this);
    DriveType = [](const std::string& path) { return GetDriveType(path); };

    lblPrompt = new QLabel("Please select an output directory:");
    lblPrompt->setObjectName("lblPrompt");

    // Folders only; the tree is read when opened and not watched for changes afterwards.
    FModel = new QFileSystemModel(this);
    FModel->setOption(QFileSystemModel::DontWatchForChanges);
    FModel->setFilter(QDir::AllDirs | QDir::Drives | QDir::NoDotAndDotDot);
    FModel->setRootPath(kStartFolder);
    // Names can be edited, but only that of a folder made here ("New folder"): the tree has
    // no editing triggers of its own.
    FModel->setReadOnly(false);

    stview_selectdir = new QTreeView;
    stview_selectdir->setObjectName("stview_selectdir");
    stview_selectdir->setModel(FModel);
    for (int column = 1; column < FModel->columnCount(); ++column)
        stview_selectdir->hideColumn(column);
    stview_selectdir->setHeaderHidden(true);
    stview_selectdir->setSelectionMode(QAbstractItemView::SingleSelection);
    stview_selectdir->setEditTriggers(QAbstractItemView::NoEditTriggers);
    stview_selectdir->setTextElideMode(Qt::ElideMiddle);
    // A right click selects too, as the left one does.
    stview_selectdir->setContextMenuPolicy(Qt::PreventContextMenu);

    btnNewFolder = new QPushButton("New folder");
    btnNewFolder->setObjectName("btnNewFolder");
    btnNewFolder->setAutoDefault(false);
    btnOk = new QPushButton("Ok");
    btnOk->setObjectName("btnOk");
    btnOk->setDefault(true);
    btnCancel = new QPushButton("Cancel");
    btnCancel->setObjectName("btnCancel");

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnNewFolder);
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblPrompt);
    layout->addWidget(stview_selectdir, 1);
    layout->addLayout(buttons);

    connect(stview_selectdir->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &TfmDirectory::stview_selectdirClick);
    connect(btnOk, &QPushButton::clicked, this, &TfmDirectory::btnOkClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfmDirectory::btnCancelClick);
    connect(btnNewFolder, &QPushButton::clicked, this, &TfmDirectory::btnNewFolderClick);
    // Folders are read and sorted in the background: while the dialog settles (until another
    // folder is chosen, or for two seconds), the folder to show is selected again and brought
    // into view as the folders above it are read and sorted.
    auto show_again = [this] {
        if (FShowPath.isEmpty()) return;
        SelectPath(FShowPath.toStdString());
        // The tree lays out the rows just read only when it next paints.
        QTimer::singleShot(0, this, [this] {
            if (FShowPath.isEmpty()) return;
            stview_selectdir->scrollTo(stview_selectdir->currentIndex(),
                                       QAbstractItemView::PositionAtCenter);
        });
    };
    connect(FModel, &QFileSystemModel::directoryLoaded, this, show_again);
    connect(FModel, &QAbstractItemModel::layoutChanged, this, show_again);
    // Another folder chosen (by the user or by code) ends the settling.
    connect(stview_selectdir->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (!FShowPath.isEmpty() && FModel->filePath(current) != FShowPath)
                    FShowPath.clear();
            });
}

TfmDirectory::~TfmDirectory() {
    if (fmDirectory == this) fmDirectory = nullptr;
}

void TfmDirectory::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

void TfmDirectory::FormShow() {
    // A dialog closed by its title bar leaves no choice behind from an earlier "Ok".
    SelectedFolder.clear();
    const std::string start =
        !StartFolder.empty() && DirectoryExists(StartFolder) ? StartFolder : kStartFolder;
    FShowPath = QDir::cleanPath(QString::fromStdString(start));
    SelectPath(start);
    QTimer::singleShot(2000, this, [this] { FShowPath.clear(); });
    stview_selectdirClick();
}

std::string TfmDirectory::SelectedPath() const {
    const QModelIndex current = stview_selectdir->currentIndex();
    if (!current.isValid()) return {};
    return FModel->filePath(current).toStdString();
}

void TfmDirectory::SelectPath(const std::string& path) {
    const QModelIndex index = FModel->index(QString::fromStdString(path));
    if (!index.isValid()) return;
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent())
        stview_selectdir->expand(parent);
    stview_selectdir->expand(index);
    stview_selectdir->setCurrentIndex(index);
    stview_selectdir->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void TfmDirectory::stview_selectdirClick() {
    // The second to fifth entries on the tree's first level stand for places that are no
    // folders of their own; nothing selected gives nothing to take either.
    const QModelIndex current = stview_selectdir->currentIndex();
    const bool place = current.isValid() && !current.parent().isValid() && current.row() >= 1 &&
                       current.row() <= 4;
    btnOk->setEnabled(current.isValid() && !place);
}

void TfmDirectory::btnOkClick() {
    SelectedFolder = SelectedPath();
    if (!SelectedFolder.empty() && DriveType(SelectedFolder) == dtCDROM) {
        SelectedFolder.clear();
        MessageBox("Output folder cannot be located in CD-ROM.Please select another folder.",
                   kApplicationTitle, TMsgButtons::Ok, TMsgIcon::Information);
        return;
    }
    accept();
}

void TfmDirectory::btnNewFolderClick() {
    FShowPath.clear();
    QModelIndex parent = stview_selectdir->currentIndex();
    if (!parent.isValid()) parent = FModel->index(kStartFolder);
    const QDir in(FModel->filePath(parent));
    QString name = "New folder";
    for (int n = 2; in.exists(name); ++n)
        name = QString("New folder (%1)").arg(n);
    const QModelIndex made = FModel->mkdir(parent, name);
    if (!made.isValid()) {
        // The model does not say why; the file system does.
        const std::string path = in.filePath(name).toStdString();
        std::string reason = "it may not be written to";
        if (!QDir().mkdir(QString::fromStdString(path)))
            reason = std::strerror(errno);
        else
            QDir().rmdir(QString::fromStdString(path));
        MessageBox("The folder " + path + " cannot be made: " + reason + ".", kApplicationTitle,
                   TMsgButtons::Ok, TMsgIcon::Warning);
        return;
    }
    stview_selectdir->expand(parent);
    stview_selectdir->setCurrentIndex(made);
    // The model sorts the new entry into place a moment later, which would close an editor
    // opened now.
    const QPersistentModelIndex folder(made);
    QTimer::singleShot(0, this, [this, folder] {
        if (!folder.isValid()) return;
        stview_selectdir->setCurrentIndex(folder);
        stview_selectdir->scrollTo(folder);
        stview_selectdir->edit(folder);
    });
}

void TfmDirectory::btnCancelClick() {
    SelectedFolder.clear();
    reject();
}
