// The main window's start-up: its controls and layout, the menu, the handler connections,
// the settings file, the format and frame-size lists and the exit question. The other
// concerns of the window live in winmain_*.cpp.
#include "app/winmain.h"

#include "compose/AppIcon.h"
#include "app/BuildSettings.h"
#include "compose/Compositing.h"
#include "app/QueueList.h"
#include "src/encoder/FFEncode.h"
#include "src/presets/Presets.h"
#include "src/probe/FFDecode.h"
#include "platform/IniFile.h"
#include "platform/OSServices.h"

#include <QApplication>
#include <QCheckBox>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QSplitter>
#include <QUndoStack>
#include <QDir>
#include <QFileDialog>
#include <QFontComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShowEvent>
#include <QSlider>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

// Points at the main window; the destructor clears it when it still points at the window going
// away.
TfrmMain* frmMain = nullptr;

namespace {

// A first start's window, when the screen has room for it.
constexpr int kStartWidth = 1120;
constexpr int kStartHeight = 760;

// Gives the widget its object name and hands it back, so a control is created, named and stored in
// one expression.
template <class W> W* Named(W* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

QPushButton* Button(const char* name, const char* caption) {
    return Named(new QPushButton(caption), name);
}

// A read-only box still takes the focus and lets its text be selected and copied; it only refuses
// typing.
QLineEdit* Edit(const char* name, bool read_only, const char* text = "") {
    auto* e = Named(new QLineEdit(text), name);
    e->setReadOnly(read_only);
    return e;
}

// A horizontal slider with the given range; QSlider clamps any value set outside that range.
QSlider* Bar(const char* name, int min, int max) {
    auto* s = Named(new QSlider(Qt::Horizontal), name);
    s->setRange(min, max);
    return s;
}

// A 32 x 32 share button: the service's initial on its colour.
QToolButton* ShareButton(const char* name, const char* hint, const char* letter, QColor color) {
    // The icon is drawn into a 28-pixel pixmap: a rounded square in the given colour with the
    // letter centred in white, bold at 17 pixels. The painter is ended before the pixmap becomes
    // the icon.
    auto* b = Named(new QToolButton, name);
    b->setToolTip(hint);
    b->setFixedSize(32, 32);
    b->setIconSize(QSize(28, 28));
    b->setAutoRaise(true);
    QPixmap pm(28, 28);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(0, 0, 28, 28), 5, 5);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(17);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 28, 28), Qt::AlignCenter, letter);
    p.end();
    b->setIcon(QIcon(pm));
    return b;
}

// The list icons: a "T" for text items, a small picture for image items.
QList<QIcon> MakeListIcons() {
    QPixmap text(16, 16);
    text.fill(Qt::transparent);
    {
        // Each painter lives in its own block, so it is finished before its pixmap is copied into
        // an icon.
        QPainter p(&text);
        QFont f = p.font();
        f.setBold(true);
        f.setPixelSize(15);
        p.setFont(f);
        p.setPen(QColor(40, 70, 160));
        p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, "T");
    }
    QPixmap image(16, 16);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setPen(QColor(60, 60, 60));
        p.setBrush(QColor(170, 210, 240));
        p.drawRect(1, 2, 13, 11);
        p.setBrush(QColor(60, 150, 60));
        // The five points close into a polygon across the lower part of the 13 × 11 frame drawn at
        // (1, 2).
        const QPoint hill[] = {{2, 12}, {6, 7}, {9, 10}, {11, 8}, {14, 12}};
        p.drawPolygon(hill, 5);
    }
    return {QIcon(text), QIcon(image)};
}

QLabel* Caption(const char* text) {
    return new QLabel(text);
}

// Two arrow buttons in a column.
QVBoxLayout* ArrowColumn(TArrowButton* up, TArrowButton* down) {
    // Spacing 0 keeps the two arrows touching, one above the other beside their box.
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    column->addWidget(up);
    column->addWidget(down);
    return column;
}

QDoubleSpinBox* Spin(const char* name, double min, double max, double step, int decimals,
                     const char* suffix) {
    // A TNumberBox is created and handed back as a QDoubleSpinBox. With keyboard tracking off,
    // valueChanged comes once typing ends (on Enter or when the box is left) rather than on each
    // keystroke. Acceleration speeds up the steps while an arrow is held.
    auto* b = Named(new TNumberBox, name);
    b->setRange(min, max);
    b->setSingleStep(step);
    b->setDecimals(decimals);
    b->setSuffix(suffix);
    b->setKeyboardTracking(false);
    b->setAccelerated(true);
    return b;
}

}  // namespace

std::string BuiltProductPageUrl() {
    // The address is fixed when the program is built.
    return VELLORAN_PRODUCT_URL;
}

std::string InstalledUserGuideFile() {
    // The folder and the relative path are joined directly, so the folder text ends with its
    // separator. cleanPath folds the "..": "/opt/x/bin/" gives a file under "/opt/x/share". An
    // unknown folder gives an empty name.
    const std::string folder = ExecutableFolder();
    if (folder.empty()) return {};
    return QDir::cleanPath(QString::fromStdString(folder + "../share/velloran/user-guide.md"))
        .toStdString();
}

// The order matters. The modal helpers and the components come first. The watermark set must exist
// before ConnectHandlers connects to its signals. The controls and the menu must exist before
// their handlers are connected. FormCreate comes last, because it loads the last set into the
// finished controls and sets the tab order over them.
TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent) {
    MessageBox = ModalMessageBox(this);
    ExecuteDialog = ModalFileDialog();
    ShowModal = ModalShow();
    CreateEncoder();
    CreatePlayer();
    FFDecoder = std::make_unique<TFFDecoder>();
    ShellOpen = DesktopShellOpen();
    FSet = new TWatermarkSet(this);
    CreateControls();
    CreateMenu();
    ConnectHandlers();
    CreatePreview();
    FormCreate();
}

TfrmMain::~TfrmMain() {
    // The components first: they stop and wait for their threads, whose hooks read the job
    // and the items. The player's hook hands pictures to FPreviewPictures, which goes after it.
    FFEncoder.reset();
    FFPlayer.reset();
    FPreviewPictures.reset();
    FFDecoder.reset();
    // The items own their layers, which live in the view's scene: they go before the view.
    FSet->disconnect(this);
    FItems.clear();
    // The base destructors still dispatch events (children going away); none may reach the
    // handlers of a window that is no longer a TfrmMain.
    qApp->removeEventFilter(this);
    disconnect(qApp, nullptr, this, nullptr);
    // The global object and frmMain are reset only when they still point at what this window
    // installed.
    if (GlobalObject() == FGlobal.get()) SetGlobalObject(nullptr);
    if (frmMain == this) frmMain = nullptr;
}

void TfrmMain::CreateControls() {
    auto* central = new QWidget;
    central->setObjectName("ClientArea");
    setCentralWidget(central);

    // ---- left: preview, position, source video, output ----
    QVBoxLayout* left = CreatePreviewColumn();

    // ---- right: watermark list and its editing pages ----
    QGroupBox* list_box = CreateItemList();
    // The tabs Place, Time and Text get the indexes 0, 1 and 2, in that order.
    tabItem = Named(new QTabWidget, "tabItem");
    tabItem->addTab(CreatePlacePage(), "Place");
    tabItem->addTab(CreateTimePage(), "Time");
    tabItem->addTab(CreateTextPage(), "Text");

    // Hidden helpers: the opacity carrier and the player's error texts.
    LayerOpacity = Bar("LayerOpacity", 0, 255);
    // Starts at full opacity, the slider's top. Because it is connected to LayerOpacityChange,
    // setting its value still reaches the items even though it is never shown.
    LayerOpacity->setValue(255);
    LayerOpacity->setParent(central);
    LayerOpacity->hide();
    mmoLog = Named(new QPlainTextEdit, "mmoLog");
    mmoLog->setParent(central);
    mmoLog->hide();

    QHBoxLayout* share_row = CreateShareRow();
    btnStart = Button("btnStart", "Convert");
    btnCancel = Button("btnCancel", "Exit");
    btnHelp = Button("btnHelp", "Help");
    // No default look: in this window Enter presses the focused button and Ctrl+Enter converts;
    // a default button's frame would also hide its focus.
    btnStart->setMinimumHeight(30);
    auto* action_row = new QHBoxLayout;
    // The stretches 2, 1 and 1 give Convert half of the row's width.
    action_row->addWidget(btnStart, 2);
    action_row->addWidget(btnCancel, 1);
    action_row->addWidget(btnHelp, 1);

    auto* right = new QVBoxLayout;
    right->setSpacing(6);
    right->addWidget(list_box, 1);
    right->addWidget(tabItem);
    // CreateQueue places its own widgets in this column, between the item pages and the share row.
    CreateQueue(right);
    right->addLayout(share_row);
    right->addLayout(action_row);

    auto* right_panel = Named(new QWidget, "ItemPanel");
    // As wide as its widest page needs, and no wider: the preview takes the rest.
    right_panel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    right_panel->setLayout(right);
    right->setContentsMargins(0, 0, 0, 0);

    // The left column has stretch 1 and the right panel none, so widening the window widens only
    // the preview.
    auto* columns = new QHBoxLayout(central);
    columns->setContentsMargins(8, 8, 8, 8);
    columns->setSpacing(8);
    columns->addLayout(left, 1);
    columns->addWidget(right_panel);

    // Non-visual parts.
    CreateDialogs();
}

QVBoxLayout* TfrmMain::CreatePreviewColumn() {
    ImgView = Named(new TImgView, "ImgView");
    imgPreview = Named(new QWidget, "imgPreview");
    // The black palette with auto fill paints the player's area black before any picture arrives.
    imgPreview->setAutoFillBackground(true);
    {
        QPalette pal = imgPreview->palette();
        pal.setColor(QPalette::Window, Qt::black);
        imgPreview->setPalette(pal);
    }
    // The player renders into imgPreview; it stays hidden behind the view. The preview grows
    // with the window.
    auto* preview = Named(new QWidget, "PreviewArea");
    // The preview never shrinks below 320 × 180 (a 16:9 shape) and takes any extra room.
    preview->setMinimumSize(320, 180);
    preview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* preview_layout = new QGridLayout(preview);
    preview_layout->setContentsMargins(0, 0, 0, 0);
    preview_layout->addWidget(imgPreview, 0, 0);
    // Both widgets share cell (0, 0) of the grid, so the view covers exactly the area the player
    // renders into.
    preview_layout->addWidget(ImgView, 0, 0);
    imgPreview->hide();
    // StrongFocus lets the view take the focus by Tab and by click. WindowKey needs that focus to
    // move the selected item with the arrow keys.
    ImgView->setFocusPolicy(Qt::StrongFocus);
    splPreview = Named(new QSplitter(Qt::Horizontal), "splPreview");
    // The pane cannot be collapsed, so dragging the splitter never hides the preview entirely.
    splPreview->setChildrenCollapsible(false);
    splPreview->addWidget(preview);
    splPreview->setStretchFactor(0, 1);

    // The bar has only position 0 until a range is set for a video.
    trcPreview = Bar("trcPreview", 0, 0);
    lblPTS = Named(new QLabel("Time: 00:00:00"), "lblPTS");
    btnPause = Button("btnPause", "Pause");
    auto* play_row = new QHBoxLayout;
    play_row->addWidget(lblPTS);
    play_row->addStretch();
    play_row->addWidget(btnPause);

    btnAddVideo = Button("btnAddVideo", "Add Video");
    edtVideoFile = Edit("edtVideoFile", true);
    lblDuration = Named(new QLabel("00:00:00:"), "lblDuration");
    lblDuration->setMinimumWidth(90);
    auto* video_box = new QGroupBox("Video");
    auto* video_row = new QHBoxLayout(video_box);
    video_row->addWidget(btnAddVideo);
    video_row->addWidget(edtVideoFile, 1);
    video_row->addWidget(Caption("Duration:"));
    video_row->addWidget(lblDuration);

    cboVideoFormat = Named(new QComboBox, "cboVideoFormat");
    cboVideoFormat->setMaxVisibleItems(16);
    cboVideoFormat->setMinimumWidth(100);
    cboFrameSize = Named(new QComboBox, "cboFrameSize");
    cboFrameSize->setMaxVisibleItems(16);
    cboFrameSize->setMinimumWidth(150);
    edDirectory = Edit("edDirectory", true);
    btn_output = Button("btn_output", "...");
    btn_output->setFixedWidth(32);
    btnOpen = Button("btnOpen", "Open");
    auto* output_box = new QGroupBox("Output");
    auto* output_grid = new QGridLayout(output_box);
    output_grid->addWidget(Caption("Format:"), 0, 0);
    auto* format_row = new QHBoxLayout;
    format_row->addWidget(cboVideoFormat);
    format_row->addSpacing(8);
    format_row->addWidget(Caption("Frame size:"));
    format_row->addWidget(cboFrameSize);
    cboFit = Named(new QComboBox, "cboFit");
    // The order of the three entries gives the indexes 0..2 that FormShow accepts from the
    // settings as the fit mode.
    cboFit->addItems({"Fit", "Fill", "Stretch"});
    cboFit->setToolTip("A frame size of another shape: fit (black bars), fill (crop) or stretch");
    format_row->addWidget(cboFit);
    format_row->addStretch();
    output_grid->addLayout(format_row, 0, 1);
    output_grid->addWidget(Caption("Folder:"), 1, 0);
    auto* folder_row = new QHBoxLayout;
    folder_row->addWidget(edDirectory, 1);
    folder_row->addWidget(btn_output);
    folder_row->addWidget(btnOpen);
    output_grid->addLayout(folder_row, 1, 1);

    auto* left = new QVBoxLayout;
    left->setSpacing(6);
    left->addWidget(splPreview, 1);
    left->addWidget(trcPreview);
    left->addLayout(play_row);
    left->addWidget(video_box);
    left->addWidget(output_box);
    return left;
}

QGroupBox* TfrmMain::CreateItemList() {
    lsbox = Named(new QListWidget, "lsbox");
    // Rows are 24 pixels high. The delegate's OnDrawItem hands the painting to lsboxDrawItem with
    // the row's index, its rectangle and its state.
    auto* delegate = new TFixedHeightDelegate(24, lsbox);
    delegate->OnDrawItem = [this](QPainter& p, int index, const QRect& rect, QStyle::State state) {
        lsboxDrawItem(p, index, rect, state);
    };
    lsbox->setItemDelegate(delegate);
    // Uniform sizes let the list lay out its rows without measuring each one, which matches the
    // delegate's fixed height.
    lsbox->setUniformItemSizes(true);
    // The list draws its rows itself, the selected one the same with or without the focus: its
    // frame shows the focus (the same width either way, so nothing moves).
    lsbox->setStyleSheet("QListWidget { border: 1px solid palette(mid); padding: 1px; }"
                         "QListWidget:focus { border: 2px solid palette(highlight); padding: 0; }");
    // Four entries at least; a taller window shows more.
    lsbox->setMinimumHeight(4 * 24 + 4);
    // A child of the list, hidden until an entry is edited in place. Each change of its text goes
    // to edt1Change. In WindowKey, Escape cancels the edit and Enter commits it; eventFilter also
    // commits it when the box loses the focus.
    edt1 = Named(new QLineEdit(lsbox), "edt1");
    edt1->hide();
    btnAddText = Button("btnAddText", "Add Text");
    btnAddImage = Button("btnAddImage", "Add Image");
    btnDelete = Button("btnDelete", "Delete");
    btnUp = Button("btnUp", "Up");
    btnDown = Button("btnDown", "Down");
    // The list with its buttons in a column beside it.
    auto* list_box = new QGroupBox("Watermarks");
    auto* list_layout = new QHBoxLayout(list_box);
    list_layout->addWidget(lsbox, 1);
    auto* list_buttons = new QVBoxLayout;
    list_buttons->setSpacing(3);
    for (QPushButton* b : {btnAddText, btnAddImage, btnDelete, btnUp, btnDown})
        list_buttons->addWidget(b);
    list_buttons->addStretch();
    list_layout->addLayout(list_buttons);
    return list_box;
}

QWidget* TfrmMain::CreatePlacePage() {
    trcTextHoriz = Bar("trcTextHoriz", 0, 100);
    trcTextVert = Bar("trcTextVert", 0, 100);
    // The position bars run 0..100 and the opacity bar runs 0..255.
    trcTextTran = Bar("trcTextTran", 0, 255);
    edtTextHoriz = Edit("edtTextHoriz", false, "0");
    edtTextVert = Edit("edtTextVert", false, "0");
    edtTextTran = Edit("edtTextTran", false, "0");
    // Fixed 44-pixel boxes beside the bars hold their numbers. A typed value is applied on Enter
    // or when the box is left, and Up and Down step the box's bar.
    for (QLineEdit* e : {edtTextHoriz, edtTextVert, edtTextTran})
        e->setFixedWidth(44);

    grpAnchor = new QButtonGroup(this);
    auto* grid = new QGridLayout;
    grid->setSpacing(1);
    // The nine arrows are in reading order. Button i sits at column i % 3 and row i / 3, so button
    // 5 is at column 2 of row 1, the right arrow, and its tooltip names AnchorAt(2, 1).
    static const char* const kArrows[9] = {"\u2196", "\u2191", "\u2197", "\u2190", "\u25CF",
                                           "\u2192", "\u2199", "\u2193", "\u2198"};
    for (int i = 0; i < 9; ++i) {
        const std::string name = "btnAnchor" + std::to_string(i);
        btnAnchor[i] = Named(new QToolButton, name.c_str());
        btnAnchor[i]->setText(QString::fromUtf8(kArrows[i]));
        btnAnchor[i]->setToolTip(QString("Anchor: ") + AnchorName(AnchorAt(i % 3, i / 3)));
        btnAnchor[i]->setCheckable(true);
        btnAnchor[i]->setFixedSize(24, 22);
        // The group id is the grid index, which idClicked passes on to AnchorClick.
        grpAnchor->addButton(btnAnchor[i], i);
        grid->addWidget(btnAnchor[i], i / 3, i % 3);
    }
    btnAnchorFree = Named(new QToolButton, "btnAnchorFree");
    btnAnchorFree->setText("Free");
    btnAnchorFree->setToolTip("No anchor: the item stays at its pixel position");
    btnAnchorFree->setCheckable(true);
    btnAnchorFree->setFixedSize(74, 22);
    // The id -2 lies outside 0..8, so AnchorClick can tell the free button from the nine anchors.
    grpAnchor->addButton(btnAnchorFree, -2);
    grid->addWidget(btnAnchorFree, 3, 0, 1, 3);
    spnMarginX = Spin("spnMarginX", -100, 100, 0.5, 2, " %");
    spnMarginY = Spin("spnMarginY", -100, 100, 0.5, 2, " %");
    auto* margins = new QGridLayout;
    margins->setVerticalSpacing(2);
    margins->addWidget(Caption("Margin x:"), 0, 0);
    margins->addWidget(spnMarginX, 0, 1);
    margins->addWidget(Caption("Margin y:"), 1, 0);
    margins->addWidget(spnMarginY, 1, 1);
    cboImageSize = Named(new QComboBox, "cboImageSize");
    cboImageSize->addItems({"Original", "Pixels", "% of width"});
    // Widths run from 0 to 16384 with one decimal. Changes to this box and to the list beside it
    // both go to ImageSizeChange.
    spnImageWidth = Spin("spnImageWidth", 0, 16384, 1, 1, "");
    margins->addWidget(Caption("Image:"), 2, 0);
    margins->addWidget(cboImageSize, 2, 1);
    margins->addWidget(Caption("Width:"), 3, 0);
    margins->addWidget(spnImageWidth, 3, 1);
    auto* anchor_row = new QHBoxLayout;
    anchor_row->addLayout(grid);
    anchor_row->addSpacing(10);
    anchor_row->addLayout(margins, 1);
    auto* place_page = new QWidget;
    auto* place_grid = new QGridLayout(place_page);
    place_grid->setVerticalSpacing(3);
    place_grid->setContentsMargins(6, 6, 6, 4);
    place_grid->addLayout(anchor_row, 0, 0, 1, 3);
    place_grid->addWidget(Caption("Horizontal:"), 1, 0);
    place_grid->addWidget(trcTextHoriz, 1, 1);
    place_grid->addWidget(edtTextHoriz, 1, 2);
    place_grid->addWidget(Caption("Vertical:"), 2, 0);
    place_grid->addWidget(trcTextVert, 2, 1);
    place_grid->addWidget(edtTextVert, 2, 2);
    place_grid->addWidget(Caption("Opacity:"), 3, 0);
    place_grid->addWidget(trcTextTran, 3, 1);
    place_grid->addWidget(edtTextTran, 3, 2);
    // An empty stretching row under the controls keeps them at the top when the page is taller
    // than they need.
    place_grid->setRowStretch(4, 1);
    return place_page;
}

QWidget* TfrmMain::CreateTimePage() {
    trcRange = Named(new TTrackBar2, "trcRange");
    // A range of 200 steps, with the whole range chosen at the start.
    trcRange->SetMax(200);
    trcRange->SetPositions(0, 200);
    // The period is typed (or stepped with Up and Down) in its start and end boxes; the bar and
    // its arrows are for the mouse and take no focus.
    trcRange->setFocusPolicy(Qt::NoFocus);
    edtStart = Edit("edtStart", false, "0");
    edtEnd = Edit("edtEnd", false, "0");
    for (QLineEdit* e : {edtStart, edtEnd}) {
        e->setFixedWidth(72);
        e->setToolTip("A time (H:MM:SS.T or seconds); Up and Down step a tenth of a second");
    }
    btnStartUp = Named(new TArrowButton(Qt::UpArrow), "btnStartUp");
    btnStartDown = Named(new TArrowButton(Qt::DownArrow), "btnStartDown");
    btnEndUp = Named(new TArrowButton(Qt::UpArrow), "btnEndUp");
    btnEndDown = Named(new TArrowButton(Qt::DownArrow), "btnEndDown");
    for (TArrowButton* b : {btnStartUp, btnStartDown, btnEndUp, btnEndDown})
        b->setFocusPolicy(Qt::NoFocus);

    // Fades of up to an hour, in tenths of a second.
    spnFadeIn = Spin("spnFadeIn", 0, 3600, 0.1, 1, " s");
    spnFadeOut = Spin("spnFadeOut", 0, 3600, 0.1, 1, " s");
    auto* time_page = new QWidget;
    auto* time_grid = new QGridLayout(time_page);
    time_grid->setVerticalSpacing(4);
    time_grid->setContentsMargins(6, 6, 6, 4);
    time_grid->addWidget(Caption("Time period:"), 0, 0, 1, 4);
    time_grid->addWidget(trcRange, 1, 0, 1, 4);
    auto* period_row = new QHBoxLayout;
    period_row->addWidget(Caption("Start:"));
    period_row->addWidget(edtStart);
    period_row->addLayout(ArrowColumn(btnStartUp, btnStartDown));
    period_row->addStretch();
    period_row->addWidget(Caption("End:"));
    period_row->addWidget(edtEnd);
    period_row->addLayout(ArrowColumn(btnEndUp, btnEndDown));
    time_grid->addLayout(period_row, 2, 0, 1, 4);
    time_grid->addWidget(Caption("Fade in:"), 3, 0);
    time_grid->addWidget(spnFadeIn, 3, 1);
    time_grid->addWidget(Caption("Fade out:"), 3, 2, Qt::AlignRight);
    time_grid->addWidget(spnFadeOut, 3, 3);
    time_grid->setRowStretch(4, 1);
    return time_page;
}

QWidget* TfrmMain::CreateTextPage() {
    // Both radio buttons end up with the same parent page, so Qt makes them exclusive: checking
    // one unchecks the other.
    rb1 = Named(new QRadioButton("Background color"), "rb1");
    rb2 = Named(new QRadioButton("Transparent"), "rb2");
    suiColorBoxbackground = Named(new TColorBox, "suiColorBoxbackground");
    suiColorBoxcmb = Named(new TColorBox, "suiColorBoxcmb");
    cboOutlineColor = Named(new TColorBox, "cboOutlineColor");
    cboShadowColor = Named(new TColorBox, "cboShadowColor");
    for (TColorBox* box :
         {suiColorBoxbackground, suiColorBoxcmb, cboOutlineColor, cboShadowColor}) {
        // The colour lists size themselves to five characters plus the icon, which keeps the page
        // narrow.
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(5);
    }
    suiFontCmb = Named(new QFontComboBox, "suiFontCmb");
    // A minimum width of 0, with room for only ten characters, keeps long font names from widening
    // the right panel.
    suiFontCmb->setMinimumWidth(0);
    suiFontCmb->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    suiFontCmb->setMinimumContentsLength(10);
    suiFontSizeCmb = Named(new QComboBox, "suiFontSizeCmb");
    // Editable, so a size that is not in the list can be typed in.
    suiFontSizeCmb->setEditable(true);
    suiFontSizeCmb->setMaxVisibleItems(16);
    suiFontSizeCmb->setMinimumContentsLength(4);
    cboSizeUnit = Named(new QComboBox, "cboSizeUnit");
    cboSizeUnit->addItems({"points", "% of height"});
    suiChkBold = Named(new QCheckBox("Bold"), "suiChkBold");
    suiChkItalic = Named(new QCheckBox("Italic"), "suiChkItalic");
    suiChkUnderline = Named(new QCheckBox("Underline"), "suiChkUnderline");
    suiChkStrikeOut = Named(new QCheckBox("Strikeout"), "suiChkStrikeOut");
    chkOutline = Named(new QCheckBox("Outline"), "chkOutline");
    spnOutlineWidth = Spin("spnOutlineWidth", 0, 50, 0.5, 1, " %");
    spnOutlineWidth->setToolTip("Width in % of the text's height");
    chkShadow = Named(new QCheckBox("Shadow"), "chkShadow");
    spnShadowDx = Spin("spnShadowDx", -100, 100, 0.5, 1, " %");
    spnShadowDy = Spin("spnShadowDy", -100, 100, 0.5, 1, " %");
    spnShadowDx->setPrefix("x ");
    spnShadowDy->setPrefix("y ");
    spnShadowDx->setToolTip("Offset to the right, in % of the text's height");
    spnShadowDy->setToolTip("Offset down, in % of the text's height");
    auto* text_page = new QWidget;
    auto* font_grid = new QGridLayout(text_page);
    font_grid->setVerticalSpacing(3);
    font_grid->setContentsMargins(6, 6, 6, 4);
    auto* background_row = new QHBoxLayout;
    background_row->addWidget(rb1);
    background_row->addWidget(suiColorBoxbackground, 1);
    background_row->addWidget(rb2);
    font_grid->addLayout(background_row, 0, 0, 1, 4);
    font_grid->addWidget(Caption("Font:"), 1, 0);
    font_grid->addWidget(suiFontCmb, 1, 1, 1, 3);
    font_grid->addWidget(Caption("Size:"), 2, 0);
    auto* size_row = new QHBoxLayout;
    size_row->addWidget(suiFontSizeCmb);
    size_row->addWidget(cboSizeUnit);
    size_row->addStretch();
    size_row->addWidget(Caption("Color:"));
    size_row->addWidget(suiColorBoxcmb);
    font_grid->addLayout(size_row, 2, 1, 1, 3);
    auto* style_row = new QHBoxLayout;
    for (QCheckBox* c : {suiChkBold, suiChkItalic, suiChkUnderline, suiChkStrikeOut})
        style_row->addWidget(c);
    font_grid->addLayout(style_row, 3, 0, 1, 4);
    auto* outline_row = new QHBoxLayout;
    outline_row->addWidget(chkOutline);
    outline_row->addWidget(cboOutlineColor, 1);
    outline_row->addWidget(Caption("Width:"));
    outline_row->addWidget(spnOutlineWidth);
    font_grid->addLayout(outline_row, 4, 0, 1, 4);
    auto* shadow_row = new QHBoxLayout;
    shadow_row->addWidget(chkShadow);
    shadow_row->addWidget(cboShadowColor, 1);
    shadow_row->addWidget(spnShadowDx);
    shadow_row->addWidget(spnShadowDy);
    font_grid->addLayout(shadow_row, 5, 0, 1, 4);
    font_grid->setColumnStretch(3, 1);
    return text_page;
}

QHBoxLayout* TfrmMain::CreateShareRow() {
    // Each button shows its service's initial on the service's colour. ConnectHandlers gives each
    // click its own handler.
    imgbtnfc = ShareButton("imgbtnfc", "Facebook", "f", QColor(59, 89, 152));
    imgbtngoogle = ShareButton("imgbtngoogle", "Google", "g", QColor(211, 72, 54));
    imgbtntw = ShareButton("imgbtntw", "Twitter", "t", QColor(29, 161, 242));
    imgbtndelicious = ShareButton("imgbtndelicious", "Delicious", "d", QColor(50, 120, 210));
    imgbtndigg = ShareButton("imgbtndigg", "Digg", "D", QColor(20, 20, 20));
    imgbtnstumbleupon = ShareButton("imgbtnstumbleupon", "Stumbleupon", "s", QColor(235, 73, 36));
    imgbtnreddit = ShareButton("imgbtnreddit", "Reddit", "r", QColor(255, 69, 0));
    auto* share_row = new QHBoxLayout;
    share_row->setSpacing(2);
    lblShare = Named(Caption("Share:"), "lblShare");
    share_row->addWidget(lblShare);
    for (QToolButton* b : {imgbtnfc, imgbtngoogle, imgbtntw, imgbtndelicious, imgbtndigg,
                           imgbtnstumbleupon, imgbtnreddit})
        share_row->addWidget(b);
    share_row->addStretch();
    return share_row;
}

void TfrmMain::CreateDialogs() {
    OpenDialog1 = Named(new QFileDialog(this), "OpenDialog1");
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    // One filter for all accepted video types. ExistingFile returns one file that must already
    // exist.
    OpenDialog1->setNameFilter(
        "Video Files (*.AVI *.AVM *.ASF *.WMV *.AVS *.FLV *.MKV *.MOV *.3GP *.3G2 *.M4V *.MP4 "
        "*.MPG *.MPEG *.DAT *.OGM *.VOB *.RM *.RMVB *.TS *.TP *.IFO *.NSV *.SWF)");
    dlgOpen1 = Named(new QFileDialog(this), "dlgOpen1");
    dlgOpen1->setFileMode(QFileDialog::ExistingFile);
    // The first filter offers bitmap, PNG and JPEG files; the second offers bitmaps only.
    dlgOpen1->setNameFilters({"Image files (*.bmp *.png *.jpg *.jpeg)", "Bitmap files (*.bmp)"});
    dlgOpenJob = Named(new QFileDialog(this), "dlgOpenJob");
    dlgOpenJob->setFileMode(QFileDialog::ExistingFile);
    dlgOpenJob->setNameFilters({"Watermark sets (*.json)", "All files (*)"});
    dlgSaveJob = Named(new QFileDialog(this), "dlgSaveJob");
    dlgSaveJob->setAcceptMode(QFileDialog::AcceptSave);
    dlgSaveJob->setFileMode(QFileDialog::AnyFile);
    // AnyFile allows a new name, and the default suffix adds ".json" when the typed name has none.
    dlgSaveJob->setDefaultSuffix("json");
    dlgSaveJob->setNameFilters({"Watermark sets (*.json)"});
    // Holds the two list icons: the text icon at 0 and the image icon at 1.
    ImageList2 = MakeListIcons();
}

void TfrmMain::CreateMenu() {
    // Adds one action with its object name and any number of shortcuts. The list gives alternative
    // keys, such as Ctrl+Return and the keypad's Ctrl+Enter for Convert.
    auto entry = [](QMenu* menu, const char* name, const char* caption,
                    const QList<QKeySequence>& keys) {
        QAction* action = menu->addAction(caption);
        action->setObjectName(name);
        action->setShortcuts(keys);
        return action;
    };
    QMenu* file = menuBar()->addMenu("File");
    file->setObjectName("File1");
    AddVideo1 = entry(file, "AddVideo1", "Add video...", {QKeySequence(Qt::CTRL | Qt::Key_O)});
    file->addSeparator();
    OpenWatermarks1 = entry(file, "OpenWatermarks1", "Open watermarks...",
                            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O)});
    SaveWatermarks1 = entry(file, "SaveWatermarks1", "Save watermarks...",
                            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)});
    file->addSeparator();
    Convert1 =
        entry(file, "Convert1", "Convert",
              {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    file->addSeparator();
    Exit1 = entry(file, "Exit1", "Exit", {QKeySequence(Qt::CTRL | Qt::Key_Q)});

    QMenu* edit = menuBar()->addMenu("Edit");
    edit->setObjectName("Edit1");
    Undo1 = entry(edit, "Undo1", "Undo", {QKeySequence(Qt::CTRL | Qt::Key_Z)});
    Redo1 =
        entry(edit, "Redo1", "Redo",
              {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
    edit->addSeparator();
    // WindowKey decides by the focus whether this shortcut or the focused control gets the Delete
    // key.
    DeleteItem1 = entry(edit, "DeleteItem1", "Delete watermark", {QKeySequence(Qt::Key_Delete)});
    QMenu* preview = menuBar()->addMenu("Preview");
    preview->setObjectName("Preview1");
    // Space is this menu entry's shortcut, but WindowKey keeps it for the controls that type or
    // press with Space.
    PlayPause1 = entry(preview, "PlayPause1", "Play / Pause", {QKeySequence(Qt::Key_Space)});

    QMenu* help = menuBar()->addMenu("Help");
    help->setObjectName("Help0");
    About1 = help->addAction("About");
    About1->setObjectName("About1");
    Help1 = help->addAction(" Help ");
    Help1->setObjectName("Help1");
    WebSite1 = help->addAction("Velloran Web Site");
    WebSite1->setObjectName("WebSite1");

    // Pages of the maker's other products.
    mnuRelatedSoftware = menuBar()->addMenu("Related software");
    mnuRelatedSoftware->setObjectName("Relatedsoftware1");
    VideoConverter1 = mnuRelatedSoftware->addAction("Velloran Video Converter");
    VideoConverter1->setObjectName("VideoConverter1");
    mnuFreewareDownload = menuBar()->addMenu("Freeware Download");
    mnuFreewareDownload->setObjectName("FreewareDownload1");
    FreeVideoTools1 = mnuFreewareDownload->addAction("Velloran Free Video Tools");
    FreeVideoTools1->setObjectName("FreeVideoTools1");
}

void TfrmMain::ConnectHandlers() {
    // Connects a button's clicked signal to a handler that takes no arguments.
    auto click = [this](QAbstractButton* b, void (TfrmMain::*handler)()) {
        connect(b, &QAbstractButton::clicked, this, handler);
    };
    click(btnAddVideo, &TfrmMain::btnAddVideoClick);
    click(btn_output, &TfrmMain::btn_outputClick);
    click(btnOpen, &TfrmMain::btnOpenClick);
    click(btnPause, &TfrmMain::btnPauseClick);
    click(btnAddText, &TfrmMain::btnAddTextClick);
    click(btnAddImage, &TfrmMain::btnAddImageClick);
    click(btnDelete, &TfrmMain::btnDeleteClick);
    click(btnUp, &TfrmMain::btnUpClick);
    click(btnDown, &TfrmMain::btnDownClick);
    click(btnStartUp, &TfrmMain::btnStartUpClick);
    click(btnStartDown, &TfrmMain::btnStartDownClick);
    click(btnEndUp, &TfrmMain::btnEndUpClick);
    click(btnEndDown, &TfrmMain::btnEndDownClick);
    click(btnStart, &TfrmMain::btnStartClick);
    click(btnCancel, &TfrmMain::btnCancelClick);
    click(btnHelp, &TfrmMain::btnHelpClick);
    click(imgbtnfc, &TfrmMain::imgbtnfcClick);
    click(imgbtngoogle, &TfrmMain::imgbtngoogleClick);
    click(imgbtntw, &TfrmMain::imgbtntwClick);
    click(imgbtndelicious, &TfrmMain::imgbtndeliciousClick);
    click(imgbtndigg, &TfrmMain::imgbtndiggClick);
    click(imgbtnstumbleupon, &TfrmMain::imgbtnstumbleuponClick);
    click(imgbtnreddit, &TfrmMain::imgbtnredditClick);
    // Check boxes report every change of state, also one made by code; radio buttons report
    // the one that became checked.
    connect(suiChkBold, &QCheckBox::toggled, this, &TfrmMain::suiChkBoldClick);
    connect(suiChkItalic, &QCheckBox::toggled, this, &TfrmMain::suiChkItalicClick);
    connect(suiChkUnderline, &QCheckBox::toggled, this, &TfrmMain::suiChkUnderlineClick);
    connect(suiChkStrikeOut, &QCheckBox::toggled, this, &TfrmMain::suiChkStrikeOutClick);
    // toggled fires for both radio buttons on every change, so only the one turned on calls its
    // handler, giving one call per choice.
    connect(rb1, &QRadioButton::toggled, this, [this](bool on) {
        if (on) rb1Click();
    });
    connect(rb2, &QRadioButton::toggled, this, [this](bool on) {
        if (on) rb2Click();
    });

    // Lists report the user's choice only; bars report every change of position.
    connect(cboVideoFormat, &QComboBox::activated, this, &TfrmMain::cboVideoFormatChange);
    connect(cboFrameSize, &QComboBox::activated, this, &TfrmMain::cboFrameSizeChange);
    // The look the user chooses for texts is kept for the next start (changes the selection
    // of an item makes in the controls do not count).
    for (QComboBox* box : std::initializer_list<QComboBox*>{suiFontCmb, suiFontSizeCmb,
                                                            suiColorBoxcmb, suiColorBoxbackground})
        connect(box, &QComboBox::activated, this, &TfrmMain::RememberTextLook);
    // Unlike toggled, clicked comes only from the user. setChecked from code, as in
    // RestoreTextLook, therefore does not save the look again, while the toggled connections above
    // still apply the style to the item.
    for (QCheckBox* box : {suiChkBold, suiChkItalic, suiChkUnderline, suiChkStrikeOut})
        connect(box, &QCheckBox::clicked, this, &TfrmMain::RememberTextLook);
    connect(suiColorBoxbackground, &QComboBox::activated, this,
            &TfrmMain::suiColorBoxbackgroundChange);
    connect(suiColorBoxcmb, &QComboBox::activated, this, &TfrmMain::suiColorBoxcmbChange);
    connect(suiFontCmb, &QComboBox::activated, this, &TfrmMain::suiFontCmbChange);
    connect(suiFontSizeCmb, &QComboBox::activated, this, &TfrmMain::suiFontSizeCmbChange);
    connect(trcTextHoriz, &QSlider::valueChanged, this, &TfrmMain::trcTextHorizChange);
    connect(trcTextVert, &QSlider::valueChanged, this, &TfrmMain::trcTextVertChange);
    connect(trcTextTran, &QSlider::valueChanged, this, &TfrmMain::trcTextTranChange);
    connect(LayerOpacity, &QSlider::valueChanged, this, &TfrmMain::LayerOpacityChange);
    connect(trcRange, &TTrackBar2::OnChange, this, &TfrmMain::trcRangeChange);
    connect(grpAnchor, &QButtonGroup::idClicked, this, &TfrmMain::AnchorClick);
    // Connects a number box's valueChanged to its handler. With keyboard tracking off, this fires
    // once typing ends.
    auto spin_changed = [this](QDoubleSpinBox* box, void (TfrmMain::*handler)()) {
        connect(box, &QDoubleSpinBox::valueChanged, this, handler);
    };
    spin_changed(spnMarginX, &TfrmMain::MarginChange);
    spin_changed(spnMarginY, &TfrmMain::MarginChange);
    spin_changed(spnImageWidth, &TfrmMain::ImageSizeChange);
    spin_changed(spnOutlineWidth, &TfrmMain::OutlineChange);
    spin_changed(spnShadowDx, &TfrmMain::ShadowChange);
    spin_changed(spnShadowDy, &TfrmMain::ShadowChange);
    spin_changed(spnFadeIn, &TfrmMain::FadeChange);
    spin_changed(spnFadeOut, &TfrmMain::FadeChange);
    // The image-size list shares ImageSizeChange with its width box. Likewise the outline's check
    // box, colour and width all go to OutlineChange, and the shadow's to ShadowChange.
    connect(cboImageSize, &QComboBox::activated, this, &TfrmMain::ImageSizeChange);
    connect(cboSizeUnit, &QComboBox::activated, this, &TfrmMain::SizeUnitChange);
    connect(chkOutline, &QCheckBox::toggled, this, &TfrmMain::OutlineChange);
    connect(chkShadow, &QCheckBox::toggled, this, &TfrmMain::ShadowChange);
    connect(cboOutlineColor, &QComboBox::activated, this, &TfrmMain::OutlineChange);
    connect(cboShadowColor, &QComboBox::activated, this, &TfrmMain::ShadowChange);
    connect(cboFit, &QComboBox::activated, this, &TfrmMain::cboFitChange);
    // A typed size is applied when the editor finishes (on Enter or when it is left), as well as
    // when a list entry is chosen.
    connect(suiFontSizeCmb->lineEdit(), &QLineEdit::editingFinished, this,
            &TfrmMain::suiFontSizeCmbChange);
    // The set's signals keep the list and the layers in step with the set: a reset rebuilds every
    // item, while inserts, removals and moves change single entries.
    connect(FSet, &TWatermarkSet::WasReset, this, &TfrmMain::RebuildItems);
    connect(FSet, &TWatermarkSet::Inserted, this, &TfrmMain::ItemInserted);
    connect(FSet, &TWatermarkSet::Removed, this, &TfrmMain::ItemRemoved);
    connect(FSet, &TWatermarkSet::Moved, this, &TfrmMain::ItemMoved);
    // A changed item redraws its layer. The controls are reloaded only for the selected item, so
    // changes to other items never move them.
    connect(FSet, &TWatermarkSet::ItemChanged, this, [this](int index) {
        RefreshLayer(index);
        if (index == Current()) SyncControls();
    });

    // A click on an entry, and a new entry chosen with the keyboard; entries chosen by code
    // (SetListIndex) do not count.
    connect(lsbox, &QListWidget::itemClicked, this, &TfrmMain::lsboxClick);
    connect(lsbox, &QListWidget::currentRowChanged, this, [this](int row) {
        // FSettingListIndex is nonzero while code sets the row, and -1 comes when no row is
        // current; neither counts as the user's choice.
        if (FSettingListIndex == 0 && row >= 0) lsboxClick();
    });
    connect(lsbox, &QListWidget::itemDoubleClicked, this, &TfrmMain::lsboxDblClick);
    connect(edt1, &QLineEdit::textChanged, this, &TfrmMain::edt1Change);

    // The menu entries call the same handlers as the buttons. Exit shares btnCancelClick, so the
    // same exit question comes either way.
    connect(AddVideo1, &QAction::triggered, this, &TfrmMain::btnAddVideoClick);
    connect(OpenWatermarks1, &QAction::triggered, this, &TfrmMain::OpenWatermarks1Click);
    connect(SaveWatermarks1, &QAction::triggered, this, &TfrmMain::SaveWatermarks1Click);
    connect(About1, &QAction::triggered, this, &TfrmMain::About1Click);
    connect(Help1, &QAction::triggered, this, &TfrmMain::Help1Click);
    connect(WebSite1, &QAction::triggered, this, &TfrmMain::WebSite1Click);
    connect(VideoConverter1, &QAction::triggered, this, &TfrmMain::VideoConverter1Click);
    connect(FreeVideoTools1, &QAction::triggered, this, &TfrmMain::FreeVideoTools1Click);
    // The keys do what their buttons do, where the button could be pressed.
    connect(Convert1, &QAction::triggered, this, [this] {
        // The shortcut checks the button first, so Ctrl+Enter does nothing while Convert is
        // disabled.
        if (btnStart->isEnabled()) btnStartClick();
    });
    connect(Exit1, &QAction::triggered, this, &TfrmMain::btnCancelClick);
    connect(DeleteItem1, &QAction::triggered, this, [this] {
        // Delete also needs a selected item.
        if (btnDelete->isEnabled() && Current() >= 0) btnDeleteClick();
    });
    connect(PlayPause1, &QAction::triggered, this, [this] {
        if (btnPause->isEnabled()) btnPauseClick();
    });
    connect(Undo1, &QAction::triggered, this, &TfrmMain::UndoClick);
    connect(Redo1, &QAction::triggered, this, &TfrmMain::RedoClick);
    QUndoStack& history = FSet->History();
    // Both start disabled, because canUndoChanged and canRedoChanged report only changes and an
    // empty history never sends false.
    Undo1->setEnabled(false);
    Redo1->setEnabled(false);
    connect(&history, &QUndoStack::canUndoChanged, Undo1, &QAction::setEnabled);
    connect(&history, &QUndoStack::canRedoChanged, Redo1, &QAction::setEnabled);
    connect(&history, &QUndoStack::undoTextChanged, Undo1, [this](const QString& what) {
        // The history's text is lowered after "Undo ": a command text "Move" gives "Undo move",
        // and an empty text gives plain "Undo".
        Undo1->setText(what.isEmpty() ? QString("Undo") : "Undo " + what.toLower());
    });
    connect(&history, &QUndoStack::redoTextChanged, Redo1, [this](const QString& what) {
        Redo1->setText(what.isEmpty() ? QString("Redo") : "Redo " + what.toLower());
    });
    connect(FSet, &TWatermarkSet::Restored, this, &TfrmMain::ItemRestored);

    // The number boxes apply what was typed on Enter and when they are left.
    connect(edtTextHoriz, &QLineEdit::editingFinished, this, &TfrmMain::edtTextHorizExit);
    connect(edtTextVert, &QLineEdit::editingFinished, this, &TfrmMain::edtTextVertExit);
    connect(edtTextTran, &QLineEdit::editingFinished, this, &TfrmMain::edtTextTranExit);
    connect(edtStart, &QLineEdit::editingFinished, this, &TfrmMain::edtStartExit);
    connect(edtEnd, &QLineEdit::editingFinished, this, &TfrmMain::edtEndExit);
    // An edit made after the focus moved is a command of its own.
    connect(qApp, &QApplication::focusChanged, this, [this] { FSet->BreakMerge(); });
    // The window's keys (Enter on buttons, Esc in the editor, arrows in the preview, Space)
    // are seen before the focused control gets them.
    qApp->installEventFilter(this);
}

// ---- start-up and settings ----

void TfrmMain::FormCreate() {
    FGlobal = std::make_unique<TGlobalObject>();
    // The global object is registered before its settings path is used. The destructor unregisters
    // it only while it is still the registered one.
    SetGlobalObject(FGlobal.get());
    const std::string base = FGlobal->GetSpecialFolder(35);
    // The base path is joined directly with the folder name, so the special folder's text must end
    // with a separator. The folder is created when it is missing.
    FGlobal->SetIniFileName(base + "velloranfree/velloran.ini");
    if (!DirectoryExists(base + "velloranfree")) ForceDirectories(base + "velloranfree");
    FGlobal->SetProductTitle("Velloran Free ");
    FGlobal->SetVersionText(FGlobal->GetFileVersionText());
    // A build without a product address has none (the setter keeps it empty).
    FGlobal->SetProductPageUrl(BuiltProductPageUrl());
    // The name is empty when the executable's folder is unknown.
    UserGuideFile = InstalledUserGuideFile();
    setWindowIcon(AppIcon());

    // The set of the last session, when there is one.
    if (FileExists(LastSetFileName())) {
        TJobFile job;
        TJobReport report;
        std::string error;
        if (ReadJobFile(LastSetFileName(), job, error, report)) ApplyJob(job, report, false);
    }

    // The tab order is set once all the controls exist. The geometry comes last, when the layout's
    // minimum size is known.
    SetTabOrder();
    RestoreWindowGeometry();
}

void TfrmMain::RestoreWindowGeometry() {
    const std::string saved =
        TIniFile(FGlobal->IniFileName()).ReadString(kSettingsSection, kKeyWindowGeometry, "");
    // The saved geometry is stored as hex text. An empty value, or one that restoreGeometry
    // rejects, falls through to the first-start size.
    if (!saved.empty() && restoreGeometry(QByteArray::fromHex(QByteArray::fromStdString(saved))))
        return;
    // A first start: a size with room for a 720p preview where the screen has it, centred.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area =
        screen ? screen->availableGeometry() : QRect(0, 0, kStartWidth, kStartHeight);
    // The smallest size is the layout's total minimum, or the window's minimum size hint when
    // there is no layout.
    const QSize least = layout() ? layout()->totalMinimumSize() : minimumSizeHint();
    // 92% of the available area, capped at the start size. An available 1366 × 728 gives min(1120,
    // 1256) × min(760, 669) = 1120 × 669. That size is then grown to the smallest size wherever
    // that is larger.
    QSize size(std::min(kStartWidth, area.width() * 92 / 100),
               std::min(kStartHeight, area.height() * 92 / 100));
    size = size.expandedTo(least);
    resize(size);
    QRect r(QPoint(0, 0), size);
    r.moveCenter(area.center());
    move(r.topLeft());
}

void TfrmMain::SetTabOrder() {
    // The road through the window: the videos (the one shown, then the queue), the preview,
    // the items and their pages, the output, then the buttons at the bottom. The pages' own
    // controls follow in their order.
    const std::initializer_list<QWidget*> road = {btnAddVideo,
                                                  edtVideoFile,
                                                  grpQueue->lstQueue,
                                                  grpQueue->btnQueueFolder,
                                                  grpQueue->btnQueueRemove,
                                                  grpQueue->btnQueueUp,
                                                  grpQueue->btnQueueDown,
                                                  ImgView,
                                                  trcPreview,
                                                  btnPause,
                                                  lsbox,
                                                  btnAddText,
                                                  btnAddImage,
                                                  btnDelete,
                                                  btnUp,
                                                  btnDown,
                                                  tabItem,
                                                  cboVideoFormat,
                                                  cboFrameSize,
                                                  cboFit,
                                                  edDirectory,
                                                  btn_output,
                                                  btnOpen,
                                                  btnStart,
                                                  btnCancel,
                                                  btnHelp};
    QWidget* before = nullptr;
    // Each pair of neighbours is linked, so Tab walks the list in order from the first widget to
    // the last.
    for (QWidget* w : road) {
        if (before) setTabOrder(before, w);
        before = w;
    }
}

void TfrmMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Spontaneous shows come from the window system (e.g. restoring from the task bar).
    if (!event->spontaneous()) FormShow();
}

void TfrmMain::FormShow() {
    // Cleared first, because every show asked for by code runs FormShow again. Sizes 7 to 70 make
    // 64 entries.
    suiFontSizeCmb->clear();
    for (int size = 7; size <= 70; ++size)
        suiFontSizeCmb->addItem(QString::number(size));

    // The background stage is painted by the preview (its checkerboard); until then the view
    // fills it itself. No layer is selected and no selection frame is left; the layers go
    // with the items they belong to, so only a view without items is emptied.
    SelectLayer(nullptr);
    // Deleting a null pointer does nothing, so this step holds with or without a frame.
    delete FRubberBand;
    FRubberBand = nullptr;
    if (FItems.empty()) ImgView->ClearLayers();

    trcTextHoriz->setRange(0, 100);
    trcTextVert->setRange(0, 100);

    // An empty list gets the default look: size index 19 is 7 + 19 = 26, and the opacity is 125 of
    // 255. RestoreTextLook then overrides that look from the settings, and the controls and list
    // buttons stay disabled until there is an item.
    if (lsbox->count() == 0) {
        suiFontCmb->setCurrentIndex(0);
        suiFontSizeCmb->setCurrentIndex(19);
        suiColorBoxcmb->setCurrentIndex(12);
        suiColorBoxbackground->setCurrentIndex(2);
        cboOutlineColor->setCurrentIndex(0);
        cboShadowColor->setCurrentIndex(0);
        spnOutlineWidth->setValue(4);
        spnShadowDx->setValue(4);
        spnShadowDy->setValue(4);
        trcTextTran->setValue(125);
        rb1->setChecked(true);
        // The look of the last text the user set up, where the settings hold one.
        RestoreTextLook();
        FormVCLEnabled(false);
        FormButtonEnabled(false);
    } else {
        FormVCLEnabled(true);
        FormButtonEnabled(true);
    }

    setWindowTitle(
        QString::fromStdString(FGlobal->ProductTitle() + " ver" + FGlobal->VersionText()));
    ShowWebEntries();

    TIniFile ini(FGlobal->IniFileName());
    // The stored folder is used, or else the default one. A folder that cannot be written is
    // replaced by the user's output folder, and that choice is stored.
    std::string dir = ini.ReadString(kSettingsSection, kKeyOutputDir, DefaultOutputFolder());
    if (!FGlobal->IsFolderWritable(dir)) {
        dir = UserOutputFolder();
        WriteSetting(kKeyOutputDir, dir);
    }
    // A folder that cannot be created is still shown; the conversion checks it again.
    if (!DirectoryExists(dir)) ForceDirectories(dir);
    edDirectory->setText(QString::fromStdString(dir));

    cboVideoFormat->clear();
    for (const std::string& name : OutputFormatNames())
        cboVideoFormat->addItem(QString::fromStdString(name));
    // A first start converts to MP4 at the source's own size; a stored index outside the list
    // would leave no format chosen and gets the same.
    const int default_format = cboVideoFormat->findText("MP4");
    int format_index = TIniFile(FGlobal->IniFileName())
                           .ReadInteger(kSettingsSection, kKeyOutputFormatIndex, default_format);
    if (format_index < 0 || format_index >= cboVideoFormat->count()) format_index = default_format;
    cboVideoFormat->setCurrentIndex(format_index);
    const int fit = TIniFile(FGlobal->IniFileName()).ReadInteger(kSettingsSection, kKeyFitMode, 0);
    // A stored fit outside 0..2 falls back to 0, "Fit".
    cboFit->setCurrentIndex(fit >= 0 && fit <= 2 ? fit : 0);

    // The frame sizes depend on the chosen format, so they are filled after it. The layers are
    // then redrawn for the output's shape.
    FillFrameSizes();
    RefreshAllLayers();
}

void TfrmMain::FillFrameSizes() {
    const TIniFile ini(FGlobal->IniFileName());
    // Both the stored index and the chosen text are read before the list is cleared; the text wins
    // when this format's list has it.
    const int stored = ini.ReadInteger(kSettingsSection, kKeyFrameSizeIndex, 0);
    const std::string chosen = ini.ReadString(kSettingsSection, kKeyFrameSize, "");
    const std::string format = cboVideoFormat->currentText().toStdString();
    cboFrameSize->clear();
    for (const std::string& entry : FrameSizeEntries(format))
        cboFrameSize->addItem(QString::fromStdString(entry));
    // The user's last choice where this format offers it (3GP has no "Auto - Original"), else
    // the stored index by the format's rule.
    const int at = chosen.empty() ? -1 : cboFrameSize->findText(QString::fromStdString(chosen));
    // When the text is not found, FrameSizeSelection picks the entry for the stored index and this
    // format.
    cboFrameSize->setCurrentIndex(at >= 0 ? at : FrameSizeSelection(format, stored));
}

void TfrmMain::cboVideoFormatChange() {
    // The format's index is saved first. The frame sizes are then refilled for the new format,
    // keeping the user's size where that format offers it.
    WriteSetting(kKeyOutputFormatIndex, cboVideoFormat->currentIndex());
    FillFrameSizes();
}

void TfrmMain::cboFrameSizeChange() {
    // The size is stored by its text, which FillFrameSizes looks up in whatever list a format
    // gives.
    WriteSetting(kKeyFrameSize, cboFrameSize->currentText().toStdString());
    // Anchored items and the crop shade follow the output's shape.
    RefreshAllLayers();
}

void TfrmMain::RememberTextLook() {
    // The look is taken from the controls. The size is stored as a whole number, the style as its
    // bit set, and the colours by their "#rrggbb" names.
    const TWatermark look = TextFromControls();
    WriteSetting(kKeyFontName, look.Font);
    WriteSetting(kKeyFontSize, RoundHalfEven(look.Size));
    WriteSetting(kKeyFontStyle, look.Style);
    WriteSetting(kKeyFontColor, QColor(look.Color).name().toStdString());
    WriteSetting(kKeyBackColor, suiColorBoxbackground->Selected().name().toStdString());
}

void TfrmMain::RestoreTextLook() {
    const TIniFile ini(FGlobal->IniFileName());
    const std::string name = ini.ReadString(kSettingsSection, kKeyFontName, "");
    // A family that is not installed (any more) leaves the first one chosen.
    if (!name.empty()) {
        const int at = suiFontCmb->findText(QString::fromStdString(name));
        if (at >= 0) suiFontCmb->setCurrentIndex(at);
    }
    // A missing size reads as 0, which the 7..70 list lacks, so the current size stays.
    const int size = suiFontSizeCmb->findText(
        QString::number(ini.ReadInteger(kSettingsSection, kKeyFontSize, 0)));
    if (size >= 0) suiFontSizeCmb->setCurrentIndex(size);
    // Each check box takes its bit of the stored style; a missing style reads as 0 and clears all
    // four.
    const int style = ini.ReadInteger(kSettingsSection, kKeyFontStyle, 0);
    suiChkBold->setChecked(style & fsBold);
    suiChkItalic->setChecked(style & fsItalic);
    suiChkUnderline->setChecked(style & fsUnderline);
    suiChkStrikeOut->setChecked(style & fsStrikeOut);
    for (auto [key, box] : {std::pair{kKeyFontColor, suiColorBoxcmb},
                            std::pair{kKeyBackColor, suiColorBoxbackground}}) {
        // An empty or malformed name gives an invalid QColor, and the box keeps its choice.
        const QColor color(QString::fromStdString(ini.ReadString(kSettingsSection, key, "")));
        if (color.isValid()) box->SetSelected(color);
    }
}

// A TIniFile is made for each write, so every setting is saved at once.
void TfrmMain::WriteSetting(const char* key, const std::string& value) {
    try {
        TIniFile(FGlobal->IniFileName()).WriteString(kSettingsSection, key, value);
    } catch (const Exception&) {
        // A settings file that cannot be written must not stop the window; the next read
        // gives the default again.
    }
}

void TfrmMain::WriteSetting(const char* key, int value) {
    try {
        TIniFile(FGlobal->IniFileName()).WriteInteger(kSettingsSection, key, value);
    } catch (const Exception&) {
        // As above.
    }
}

bool TfrmMain::FormCloseQuery() {
    // The encoder's state decides which question is asked; answering No to either keeps the window
    // open.
    if (FFEncoder->Working()) {
        // The run goes on behind a progress window closed by its title bar.
        if (MessageBox("A conversion is running. Stop it and exit?", "Warning", TMsgButtons::YesNo,
                       TMsgIcon::Question) != mrYes)
            return false;
        // It may have ended while the question was up; otherwise it is stopped as "Stop"
        // stops it, and its end tells nothing more: the user is leaving.
        StopRunForExit();
    } else if (MessageBox("Do you really want to exit?", "Warning", TMsgButtons::YesNo,
                          TMsgIcon::Question) != mrYes) {
        return false;
    }
    // The preview is shut down only once the exit is certain; the geometry and the set are saved
    // after it.
    ShutDownPreview();
    // The window comes back at its size and place.
    WriteSetting(kKeyWindowGeometry, saveGeometry().toHex().toStdString());
    // The set comes back at the next start; a set that cannot be written is not worth a
    // question at the exit.
    std::string error;
    WriteJobFile(LastSetFileName(), CurrentJob(), error);
    return true;
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window open.
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

void TfrmMain::btnCancelClick() {
    // close() goes through closeEvent, and so through the exit question.
    close();
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    // Installed on the application, the filter sees every object's events. The FocusOut of edt1
    // commits its edit wherever the focus goes.
    switch (event->type()) {
    case QEvent::FocusOut:
        if (watched == edt1) edt1Exit();
        break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonRelease:
        // When WindowKey returns true the event is used up; otherwise the base filter runs.
        if (WindowKey(watched, event)) return true;
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TfrmMain::WindowKey(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    // Only this window's widgets count, so other windows such as the progress dialog get their
    // keys untouched.
    if (!widget || widget->window() != this) return false;
    if (event->type() == QEvent::MouseButtonRelease) {
        // A drag of a bar or a press of an arrow button ends: the next edit is another command.
        FSet->BreakMerge();
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    const int code = key->key();
    // The keypad flag is dropped, so the keypad's Enter counts as Enter without modifiers.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    const bool enter = code == Qt::Key_Return || code == Qt::Key_Enter;
    if (event->type() == QEvent::KeyRelease) {
        // Releasing Enter ends the command, just as a mouse release does.
        if (enter) FSet->BreakMerge();
        return false;
    }
    // Delete takes the selected watermark out when the item list or the preview has the focus,
    // the selected video off the queue in the queue's list; elsewhere it is the control's own
    // key (a text box deletes text) or nothing.
    const bool item_focus = widget == lsbox || widget == ImgView || widget == ImgView->viewport();
    const bool queue_focus = widget == grpQueue->lstQueue;
    // (Seen at the focused control only: a key it leaves goes on to its parents.)
    if (code == Qt::Key_Delete && mods == Qt::NoModifier && !item_focus &&
        widget == QApplication::focusWidget()) {
        if (event->type() == QEvent::ShortcutOverride) {
            // Accepted: the key goes to the control, not to the menu's shortcut.
            event->accept();
            return true;
        }
        if (queue_focus) {
            // The removal needs the button to be enabled, but the key is used up either way.
            if (grpQueue->btnQueueRemove->isEnabled()) btnQueueRemoveClick();
            return true;
        }
        return false;
    }
    if (event->type() == QEvent::ShortcutOverride) {
        // Space is play/pause where it types or presses nothing: a button, a check box, a text
        // or a list box keeps its own Space.
        if (code == Qt::Key_Space && mods == Qt::NoModifier &&
            (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
             qobject_cast<QAbstractSpinBox*>(widget) || qobject_cast<QComboBox*>(widget) ||
             qobject_cast<QPlainTextEdit*>(widget))) {
            event->accept();
            return true;
        }
        return false;
    }
    // Key presses.
    if (enter) FSet->BreakMerge();
    if (widget == edt1) {
        // In the in-place editor, Escape cancels and plain Enter commits; every other key types.
        if (code == Qt::Key_Escape) {
            edt1Cancel();
            return true;
        }
        if (enter && mods == Qt::NoModifier) {
            edt1Exit();
            return true;
        }
        return false;
    }
    // Enter presses the focused button, as Space does.
    if (enter && mods == Qt::NoModifier &&
        (qobject_cast<QPushButton*>(widget) || qobject_cast<QToolButton*>(widget))) {
        auto* button = static_cast<QAbstractButton*>(widget);
        if (button->isEnabled()) button->click();
        return true;
    }
    const bool up = code == Qt::Key_Up, down = code == Qt::Key_Down;
    const bool page_up = code == Qt::Key_PageUp, page_down = code == Qt::Key_PageDown;
    // The number boxes step their bar with Up and Down (Page keys: ten steps).
    if (up || down || page_up || page_down) {
        // Up is +1, Down -1, Page Up +10 and Page Down -10, all times 10 with Shift: Shift+Page Up
        // is +100.
        const int step = (up        ? 1
                          : down    ? -1
                          : page_up ? 10
                                    : -10) *
                         (mods & Qt::ShiftModifier ? 10 : 1);
        for (auto [box, bar] :
             {std::pair{edtTextHoriz, trcTextHoriz}, std::pair{edtTextVert, trcTextVert},
              std::pair{edtTextTran, trcTextTran}})
            if (widget == box) {
                // The slider clamps to its range and the box shows the clamped value: opacity 250
                // with Shift+Up gives 255, not 260.
                bar->setValue(bar->value() + step);
                box->setText(QString::number(bar->value()));
                // The text is selected, so typing replaces the stepped value.
                box->selectAll();
                return true;
            }
        if (widget == edtStart || widget == edtEnd) {
            // The start box moves the lower handle and the end box the upper one, by the same
            // steps.
            if (widget == edtStart)
                trcRange->SetPositionL(trcRange->PositionL() + step);
            else
                trcRange->SetPositionU(trcRange->PositionU() + step);
            return true;
        }
    }
    // Arrows in the preview move the selected item by a pixel, with Shift by ten.
    if ((widget == ImgView || widget == ImgView->viewport()) &&
        (code == Qt::Key_Left || code == Qt::Key_Right || up || down)) {
        const int step = mods & Qt::ShiftModifier ? 10 : 1;
        // Left and Up are negative, so Shift+Left moves the item by (-10, 0).
        NudgeSelected(code == Qt::Key_Left    ? -step
                      : code == Qt::Key_Right ? step
                                              : 0,
                      up     ? -step
                      : down ? step
                             : 0);
        return true;
    }
    // Any other key goes on to the control.
    return false;
}

void TfrmMain::FormVCLEnabled(bool enabled) {
    // The order matters: everything is set first, then trcRange is turned off when unusable, then
    // SyncControls narrows the controls by the item, and last the play controls and Convert are
    // turned back on where needed. Reordering would let an earlier step undo a later one.
    for (QWidget* w : std::initializer_list<QWidget*>{trcTextHoriz,
                                                      trcTextVert,
                                                      trcTextTran,
                                                      edtTextHoriz,
                                                      edtTextVert,
                                                      edtTextTran,
                                                      trcRange,
                                                      edtStart,
                                                      edtEnd,
                                                      btnStartUp,
                                                      btnStartDown,
                                                      btnEndUp,
                                                      btnEndDown,
                                                      rb1,
                                                      rb2,
                                                      suiColorBoxbackground,
                                                      suiColorBoxcmb,
                                                      suiFontCmb,
                                                      suiFontSizeCmb,
                                                      suiChkBold,
                                                      suiChkItalic,
                                                      suiChkUnderline,
                                                      suiChkStrikeOut,
                                                      cboSizeUnit,
                                                      chkOutline,
                                                      cboOutlineColor,
                                                      spnOutlineWidth,
                                                      chkShadow,
                                                      cboShadowColor,
                                                      spnShadowDx,
                                                      spnShadowDy,
                                                      spnFadeIn,
                                                      spnFadeOut,
                                                      spnMarginX,
                                                      spnMarginY,
                                                      btnAnchorFree,
                                                      cboImageSize,
                                                      spnImageWidth,
                                                      btnStart,
                                                      btnPause,
                                                      trcPreview})
        w->setEnabled(enabled);
    for (QToolButton* b : btnAnchor)
        b->setEnabled(enabled);
    // A video shorter than a second leaves no period to choose.
    if (!FRangeUsable) trcRange->setEnabled(false);
    // Within the group, what the selected item's kind and anchor allow.
    if (enabled && Current() >= 0) SyncControls();
    // Play and the position bar serve the open video, with or without items; "Convert" leads
    // back to a run that goes on behind a closed progress window.
    if (!FVideoFileName.empty()) {
        btnPause->setEnabled(true);
        trcPreview->setEnabled(true);
    }
    if (FFEncoder->Working()) btnStart->setEnabled(true);
}

void TfrmMain::FormButtonEnabled(bool enabled) {
    // The list's buttons are kept apart from the item controls, so FormShow can switch each group
    // with a flag of its own.
    for (QWidget* w : {btnAddText, btnAddImage, btnDelete, btnUp, btnDown})
        w->setEnabled(enabled);
}
